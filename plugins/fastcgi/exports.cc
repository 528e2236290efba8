// The entries of kvFCGI.so; CalcLen is exported from fastcgi_records.cc.
#include "plugins/common/plugin_exports.h"
#include "plugins/fastcgi/fastcgi_client.h"

namespace {

int32_t HandleRequest(PluginRequestBlock* block) { return kovra::plugins::fastcgi::ForwardRequest(block); }

}  // namespace

KOVRA_DEFINE_PLUGIN_EXPORTS(kovra::plugins::fastcgi::GetFastCgiPluginDesc, kovra::plugins::fastcgi::InitFastCgiPlugin,
                            HandleRequest)
