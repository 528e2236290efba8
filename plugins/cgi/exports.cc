// The three exports of kvCGI.
#include "plugins/cgi/cgi_plugin.h"
#include "plugins/common/plugin_exports.h"

namespace {

// Adapts RunCgiRequest to the handler slot and returns its result for the request block unchanged.
int32_t HandleRequest(PluginRequestBlock* block) { return kovra::plugins::cgi::RunCgiRequest(block); }

}  // namespace

// Argument order: description getter, initializer, request handler.
KOVRA_DEFINE_PLUGIN_EXPORTS(kovra::plugins::cgi::GetCgiPluginDesc, kovra::plugins::cgi::InitCgiPlugin,
                            HandleRequest)
