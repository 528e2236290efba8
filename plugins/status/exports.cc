// The three exports of Kovra_Status.
#include "plugins/common/plugin_exports.h"
#include "plugins/status/status_plugin.h"

// Hands the status plug-in's descriptor, init and page functions to the shared export macro.
KOVRA_DEFINE_PLUGIN_EXPORTS(kovra::plugins::status::GetStatusPluginDesc, kovra::plugins::status::InitStatusPlugin,
                            kovra::plugins::status::StatusPage)
