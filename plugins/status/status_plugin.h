// Kovra_Status, the plug-in named "状态监视器": counts the traffic of every listening server through
// the send and body hooks, publishes a snapshot once a second in shared memory for the administration
// program, and answers "/kovra.status" with a page of per-listener figures.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "plugins/status/status_monitor.h"
#include "plugins/status/status_shared_memory.h"
#include "server/plugin-interface/kovra_plugin.h"

namespace kovra::plugins::status {

// Kovra_GetPluginDesc: "状态监视器", "1.0", the author and the description.
void GetStatusPluginDesc(const char** name, const char** version, const char** author, const char** description);

// Kovra_InitPlugin: creates the shared memory (its name may be replaced through the environment
// variable KOVRA_STATUS_MEMORY_NAME, so that tests running side by side do not share one), registers
// the traffic hook for HOOK_SEND and HOOK_BODY and starts the two one-second threads. The host version
// is not looked at. 0 when the shared memory cannot be had (logged). Runs once per process; later
// calls answer what the first one did and change nothing.
int32_t InitStatusPlugin(int32_t host_version, HostSupportFunctionProc host_support);

// The hook procedure of HOOK_SEND and HOOK_BODY; b is the byte count. Always 1.
int32_t OnTraffic(PluginRequestBlock* block, int32_t event, uintptr_t a, uintptr_t b);

// Kovra_PluginProc: the status page for "/kovra.status", 403 for every other path. Always 1.
int32_t StatusPage(PluginRequestBlock* block);

// Everything the plug-in runs: counters, shared memory and the two threads (the rates and the
// snapshot writer), which wake every period until the object is destroyed.
class StatusPlugin {
 public:
  // Failed as StatusSharedMemory::Create when the shared memory cannot be created.
  static platform::StatusOr<std::unique_ptr<StatusPlugin>> Start(HostSupportFunctionProc host_support,
                                                                 const std::string& memory_name,
                                                                 std::chrono::milliseconds period);
  StatusPlugin(const StatusPlugin&) = delete;
  StatusPlugin& operator=(const StatusPlugin&) = delete;
  ~StatusPlugin();

  StatusMonitor& monitor() { return monitor_; }

  // One tick of the snapshot writer: nothing before the first traffic, else the sums published.
  // The connection counts are asked for after the monitor's lock is left: the host's count must
  // never wait for a lock that a hook holds while it waits for the monitor.
  void PublishSnapshot();

  // The page for one request.
  void ServePage(PluginRequestBlock* block);

 private:
  StatusPlugin(HostSupportFunctionProc host_support, std::unique_ptr<StatusSharedMemory> memory,
               std::chrono::milliseconds period);
  void RunEveryPeriod(void (StatusPlugin::*tick)());
  void UpdateRates() { monitor_.UpdateRates(); }
  int32_t ConnectionCount(HostSupportFunctionProc host_support, uintptr_t server) const;

  HostSupportFunctionProc host_support_;
  std::unique_ptr<StatusSharedMemory> memory_;
  StatusMonitor monitor_;
  const std::chrono::milliseconds period_;
  std::mutex stop_lock_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  std::thread speed_thread_;
  std::thread writer_thread_;
};

}  // namespace kovra::plugins::status
