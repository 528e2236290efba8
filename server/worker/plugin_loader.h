// Plug-ins named in [Settings] LoadedPlugins, loaded once by the worker after its servers started.
// The list only grows and is read by the network threads without a lock.
#pragma once

#include <string_view>

#include "server/plugin-interface/kovra_plugin.h"

namespace kovra {

void LoadPlugins();

// The request procedure of the first loaded plug-in whose name equals name exactly; null when none.
Kovra_PluginProcProc FindPluginProc(std::string_view name);

}  // namespace kovra

namespace kovra {
struct ConnectionContext;
// Runs a plug-in's request procedure for the connection's current request.
void RunPluginProc(Kovra_PluginProcProc procedure, ConnectionContext& context);
}  // namespace kovra
