// Hooks registered by plug-ins, raised by the request road at connection and request events.
// The list only grows (plug-ins register while the servers already run) and is read without a lock:
// entries live in a fixed array and become visible through one release-store of the count.
#pragma once

#include <cstdint>

#include "server/plugin-interface/kovra_plugin.h"

namespace kovra {

// Appends a hook; false when the event is unknown, the procedure is null or the list is full.
bool RegisterHook(int32_t event, PluginHookProc procedure);

// Calls every hook of event in registration order with (block, event, a, b) and stops at the first
// result 0 (HOOK_RESULT_STOP) or 2 (HOOK_RESULT_DISCONNECT), which it returns; 1 after the last hook
// (also when there is none). With ignore_results every hook runs and 1 is returned (close event).
int32_t RunHooks(int32_t event, PluginRequestBlock* block, uintptr_t a, uintptr_t b, bool ignore_results = false);

// True when at least one hook of event is registered (lets hot paths skip work).
bool HasHooks(int32_t event);

}  // namespace kovra
