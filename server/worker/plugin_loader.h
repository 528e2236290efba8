// Plug-ins named in [Settings] LoadedPlugins, loaded once by the worker after its servers started.
// The list only grows and is read by the network threads without a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "server/plugin-interface/kovra_plugin.h"

namespace kovra {

class PluginList {
 public:
  struct Entry {
    std::string name;
    Kovra_InitPluginProc init_procedure = nullptr;
    Kovra_GetPluginDescProc descriptor_procedure = nullptr;
    Kovra_PluginProcProc request_procedure = nullptr;
    bool never_waits = false;  // said so during its init (SUPPORT_PROC_NEVER_WAITS)
  };

  // Loads every plug-in named in loaded_plugins ([Settings] LoadedPlugins), in that order.
  void LoadAll(const std::string& loaded_plugins);

  // The first loaded plug-in whose name equals name exactly; null when none.
  const Entry* Find(std::string_view name) const;
  bool AnyLoaded() const { return count_.load(std::memory_order_acquire) != 0; }

 private:
  // Appended by the loading thread while network threads read: entries never move, and the count
  // is published after the entry is complete.
  static constexpr size_t kMaxPlugins = 64;

  void Load(const std::string& name);

  std::array<Entry, kMaxPlugins> entries_{};
  std::atomic<size_t> count_{0};
};

}  // namespace kovra

namespace kovra {
struct ConnectionContext;
// Runs a plug-in's request procedure for the connection's current request: on a plug-in thread, or
// at once on this thread when the plug-in said that its procedure never waits.
void RunPluginProc(const PluginList::Entry& plugin, ConnectionContext& context);
// SUPPORT_PROC_NEVER_WAITS: marks the plug-in whose init runs on this thread; false outside an init.
bool MarkProcNeverWaits();
}  // namespace kovra
