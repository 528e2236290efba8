// The three exports of Kovra_ISAPI.
#include "plugins/common/plugin_exports.h"
#include "plugins/isapi/isapi_plugin.h"

namespace {

// Forwards the host version and support function to the extension loader and returns its result.
int32_t InitPlugin(int32_t host_version, HostSupportFunctionProc host_support) {
  return kovra::plugins::isapi::LoadIsapiExtensions(host_version, host_support);
}

int32_t HandleRequest(PluginRequestBlock* block) { return kovra::plugins::isapi::RunIsapiRequest(block); }

}  // namespace

// Exports the description function and the two wrappers as the plug-in's entry points.
KOVRA_DEFINE_PLUGIN_EXPORTS(kovra::plugins::isapi::GetIsapiPluginDesc, InitPlugin, HandleRequest)
