#include "server/worker/hooks.h"

#include <array>
#include <atomic>
#include <mutex>

namespace kovra {
namespace {

struct PluginHook {
  int32_t event;
  PluginHookProc procedure;
};

constexpr size_t kMaxHooks = 256;
std::array<PluginHook, kMaxHooks> g_hooks;
std::atomic<size_t> g_hook_count{0};
std::array<std::atomic<uint32_t>, 8> g_hooks_per_event{};
std::mutex g_register_mutex;  // writers only; readers never lock

}  // namespace

bool RegisterHook(int32_t event, PluginHookProc procedure) {
  if (event < HOOK_ACCEPT || event > HOOK_BODY || procedure == nullptr) return false;
  std::lock_guard<std::mutex> guard(g_register_mutex);
  size_t count = g_hook_count.load(std::memory_order_relaxed);
  if (count == kMaxHooks) return false;
  g_hooks[count] = PluginHook{event, procedure};
  g_hook_count.store(count + 1, std::memory_order_release);
  g_hooks_per_event[event].fetch_add(1, std::memory_order_release);
  return true;
}

bool HasHooks(int32_t event) {
  return event >= 0 && event < 8 && g_hooks_per_event[event].load(std::memory_order_acquire) != 0;
}

int32_t RunHooks(int32_t event, PluginRequestBlock* block, uintptr_t a, uintptr_t b, bool ignore_results) {
  size_t count = g_hook_count.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    if (g_hooks[i].event != event) continue;
    int32_t result = g_hooks[i].procedure(block, event, a, b);
    if (!ignore_results && (result == HOOK_RESULT_STOP || result == HOOK_RESULT_DISCONNECT)) return result;
  }
  return HOOK_RESULT_CONTINUE;
}

}  // namespace kovra
