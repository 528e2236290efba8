/*
 * Keeps plug-in hooks in a fixed array that Register appends to under a mutex and Run reads
 * without one. Register fills the slot first, then release-stores the raised count, so a reader
 * that acquire-loads the count sees each entry below it; per_event_ counters let Has answer
 * without a scan.
 */
#include "server/worker/hooks.h"

#include <string_view>

#include "server/worker/plugin_boundary.h"

namespace kovra {

bool HookList::Register(int32_t event, PluginHookProc procedure) {
  if (event < HOOK_ACCEPT || event > HOOK_BODY || procedure == nullptr) return false;
  std::lock_guard<std::mutex> guard(register_mutex_);
  size_t count = count_.load(std::memory_order_relaxed);
  // A full list refuses the hook before any counter changes.
  if (count == kMaxHooks) return false;
  hooks_[count] = PluginHook{event, procedure};
  count_.store(count + 1, std::memory_order_release);
  per_event_[event].fetch_add(1, std::memory_order_release);
  return true;
}

bool HookList::Has(int32_t event) const {
  // The range check keeps any event number a caller passes inside the 8 counters.
  return event >= 0 && event < 8 && per_event_[event].load(std::memory_order_acquire) != 0;
}

int32_t HookList::Run(int32_t event, PluginRequestBlock* block, uintptr_t a, uintptr_t b,
                      bool ignore_results) const noexcept {
  // Register takes only known events.
  static constexpr std::string_view kEventHooks[] = {"",            "the accept hook", "the close hook", "the request hook",
                                                     "the finish hook", "the send hook", "the body hook"};
  size_t count = count_.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    if (hooks_[i].event != event) continue;
    int32_t result;
    try {
      result = hooks_[i].procedure(block, event, a, b);
    } catch (...) {
      LogCaughtException(kEventHooks[event], reinterpret_cast<const void*>(hooks_[i].procedure));
      // With ignore_results the remaining hooks still run after one threw.
      if (ignore_results) continue;
      return kHookFailed;
    }
    if (!ignore_results && (result == HOOK_RESULT_STOP || result == HOOK_RESULT_DISCONNECT)) return result;
  }
  return HOOK_RESULT_CONTINUE;
}

}  // namespace kovra
