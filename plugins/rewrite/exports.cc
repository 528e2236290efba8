// The three exports of Kovra_Rewrite.
#include "plugins/common/plugin_exports.h"
#include "plugins/rewrite/rewrite_plugin.h"

namespace {

// Adapts InitRewritePlugin to the export macro's init slot, always with the default rules file.
int32_t InitPlugin(int32_t host_version, HostSupportFunctionProc host_support) {
  return kovra::plugins::rewrite::InitRewritePlugin(host_version, host_support);
}

}  // namespace

// Binds description, init and info page into the plug-in's exports.
KOVRA_DEFINE_PLUGIN_EXPORTS(kovra::plugins::rewrite::GetRewritePluginDesc, InitPlugin,
                            kovra::plugins::rewrite::RewriteInfoPage)
