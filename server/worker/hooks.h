// Hooks registered by plug-ins, raised by the request road at connection and request events.
// The list only grows (plug-ins register while the servers already run) and is read without a lock:
// entries live in a fixed array and become visible through one release-store of the count.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "server/plugin-interface/kovra_plugin.h"

namespace kovra {

// What HookList::Run answers when a hook threw; never a hook's own result, which Run passes on only
// when it is HOOK_RESULT_STOP or HOOK_RESULT_DISCONNECT.
inline constexpr int32_t kHookFailed = -1;

class HookList {
 public:
  // Appends a hook; false when the event is unknown, the procedure is null or the list is full.
  bool Register(int32_t event, PluginHookProc procedure);

  // Calls every hook of event in registration order with (block, event, a, b) and stops at the first
  // result 0 (HOOK_RESULT_STOP) or 2 (HOOK_RESULT_DISCONNECT), which it returns; 1 after the last
  // hook (also when there is none). With ignore_results every hook runs and 1 is returned (close
  // event). A hook that throws is logged (one error.log line) and ends the run with kHookFailed;
  // the caller ends the request as for a failure (FailRequest) where one can still be answered.
  int32_t Run(int32_t event, PluginRequestBlock* block, uintptr_t a, uintptr_t b,
              bool ignore_results = false) const noexcept;

  // True when at least one hook of event is registered (lets hot paths skip work).
  bool Has(int32_t event) const;

 private:
  struct PluginHook {
    int32_t event;
    PluginHookProc procedure;
  };
  static constexpr size_t kMaxHooks = 256;

  std::array<PluginHook, kMaxHooks> hooks_{};
  std::atomic<size_t> count_{0};
  std::array<std::atomic<uint32_t>, 8> per_event_{};
  std::mutex register_mutex_;  // writers only; readers never lock
};

}  // namespace kovra
