#include "server/service/core_supervisor.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/exit_codes.h"
#include "platform/os_error.h"
#include "platform/process_paths.h"
#include "platform/process_supervision.h"
#include "platform/restart_pause.h"
#include "platform/text_rules.h"
#include "server/log/error_log.h"

namespace kovra {

platform::ServiceStatus g_service_status;
platform::ServiceStatusHandle g_service_status_handle = nullptr;

namespace {

constexpr uint32_t kSharedProcessService = 0x20;
constexpr uint32_t kAcceptStopAndShutdown = 5;
// How long a stop lets the worker end by itself before killing it.
constexpr auto kWorkerStopGrace = std::chrono::seconds(5);
// How long the programs an ended worker left behind may take to end before the next worker starts
// anyway. They are killed, so this is only ever reached by a process the system cannot end.
constexpr auto kLeftoverPatience = std::chrono::seconds(5);

// Shared by the supervising thread and the control handler's thread. The lock orders a stop against
// a restart: once stop_requested is set no worker is started, and the worker in `worker` is
// signalled only while it is not collected yet, so its process id cannot have been reused.
struct Supervision {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> worker_command;
  bool stop_requested = false;
  platform::ChildProcess* worker = nullptr;
};

Supervision g_supervision;
// Guards the status record, which both threads set and report.
std::mutex g_status_mutex;

void ReportStatus() {
  std::lock_guard<std::mutex> guard(g_status_mutex);
  // A report the service manager did not take is not the service's failure: supervision goes on,
  // and the next report carries the state again.
  platform::IgnoreFailure(platform::SetServiceStatus(g_service_status_handle, g_service_status));
}

void SetStatus(platform::ServiceState state, uint32_t win32_exit_code, uint32_t service_specific_exit_code) {
  std::lock_guard<std::mutex> guard(g_status_mutex);
  g_service_status.current_state = state;
  g_service_status.win32_exit_code = win32_exit_code;
  g_service_status.service_specific_exit_code = service_specific_exit_code;
}

void SetState(platform::ServiceState state) {
  std::lock_guard<std::mutex> guard(g_status_mutex);
  g_service_status.current_state = state;
}

void SetWorkerProcessId(pid_t process_id) {
  std::lock_guard<std::mutex> guard(g_status_mutex);
  g_service_status.worker_process_id = process_id;
}

// The fixed text (ending in "OS Error - "), the error number and the system's text of it.
std::string OsErrorLine(std::string_view text, int error_number) {
  return std::string(text) + std::to_string(error_number) + " " + platform::OsErrorText(error_number);
}

bool EndsSupervision(int system_code) {
  return system_code == platform::kExitReserved1 || system_code == platform::kExitReserved2 ||
         system_code == platform::kExitNoServer;
}

// Programs of an ended worker that still run (a program it was starting when it died holds a copy
// of every descriptor of the worker, its listening sockets too, until it executes; programs that
// programs started) must not outlive it, nor keep its ports from the next worker.
void EndLeftovers(pid_t worker_session) {
  if (!platform::EndSession(worker_session, kLeftoverPatience).ok()) {
    WriteErrorLog("[ Core ] Programs started by the ended worker are still running.");
  }
}

// The stop's part of the worker: no new worker from now on; the running one is asked to end and
// killed after the grace time. Returns when no worker runs.
void EndWorker() {
  std::unique_lock<std::mutex> lock(g_supervision.mutex);
  g_supervision.stop_requested = true;
  g_supervision.changed.notify_all();
  if (g_supervision.worker == nullptr) return;
  // An ended worker not collected yet takes a signal harmlessly: the waits below hold either way.
  platform::IgnoreFailure(g_supervision.worker->Signal(SIGTERM));
  const bool ended = g_supervision.changed.wait_for(lock, kWorkerStopGrace,
                                                    [] { return g_supervision.worker == nullptr; });
  if (ended) return;
  platform::IgnoreFailure(g_supervision.worker->Signal(SIGKILL));
  g_supervision.changed.wait(lock, [] { return g_supervision.worker == nullptr; });
}

}  // namespace

std::vector<std::string> WorkerCommand() { return {platform::ExecutablePath(), "/worker"}; }

void RunCoreDispatcher(const std::vector<std::string>& worker_command) {
  {
    std::lock_guard<std::mutex> guard(g_status_mutex);
    g_service_status = platform::ServiceStatus{};
    g_service_status.service_type = kSharedProcessService;
    g_service_status.current_state = platform::ServiceState::kStartPending;
    g_service_status.controls_accepted = kAcceptStopAndShutdown;
  }
  {
    std::lock_guard<std::mutex> guard(g_supervision.mutex);
    g_supervision.worker_command = worker_command;
    g_supervision.stop_requested = false;
    g_supervision.worker = nullptr;
  }
  if (const platform::Status status = platform::RunServiceControlDispatcher(kServiceName, RunCoreSupervisor);
      !status.ok()) {
    std::fprintf(stderr, "Kovra: the service cannot run in this process: %s\n",
                 status.error_number() == EALREADY ? "another process runs it" : status.SystemText().c_str());
  }
  g_service_status_handle = nullptr;
}

void RunCoreSupervisor() {
  const auto registered = platform::RegisterServiceControlHandler(kServiceName, HandleServiceControl);
  g_service_status_handle = registered.ok() ? registered.value() : nullptr;
  WriteErrorLog("[ Core ] Initializing service...");
  // No job object here: each worker is started to die with this thread (PR_SET_PDEATHSIG), which
  // is what the job's kill-on-close gives. The worker leads a session of its own, and whatever is
  // left in it when the worker has ended is ended too (EndLeftovers): nothing the worker started
  // outlives it, the programs that its programs started included.
  if (g_service_status_handle == nullptr) return;

  platform::ChildOptions worker_options;
  worker_options.die_with_parent = true;
  worker_options.new_session = true;  // no terminal: a Ctrl-C reaches the core only
  bool first_start_done = false;
  int previous_exit_code = 0;
  platform::RestartPause restart_pause;

  while (true) {
    platform::ChildProcess worker;
    std::chrono::steady_clock::time_point started_at;
    {
      std::unique_lock<std::mutex> lock(g_supervision.mutex);
      // A stop ends the pause at once.
      g_supervision.changed.wait_for(lock, restart_pause.Current(), [] { return g_supervision.stop_requested; });
      if (g_supervision.stop_requested) return;
      SetStatus(platform::ServiceState::kRunning, 0, 0);
      if (const platform::Status started = worker.Start(g_supervision.worker_command, worker_options);
          !started.ok()) {
        WriteErrorLog(OsErrorLine("[ Core ] Error while creating worker, OS Error - ", started.error_number()));
        SetStatus(platform::ServiceState::kStopped, platform::kServiceSpecificError, platform::kExitNoServer);
        ReportStatus();
        return;
      }
      started_at = std::chrono::steady_clock::now();
      g_supervision.worker = &worker;
      SetWorkerProcessId(worker.Id());
      ReportStatus();
      const std::string process_id = std::to_string(worker.Id());
      if (!first_start_done) {
        WriteErrorLog("[ Core ] Initializing worker process... PID: " + process_id);
      } else {
        WriteErrorLog("[ Core ] Worker crashed(0x" + platform::HexTextEven(static_cast<uint32_t>(previous_exit_code)) +
                      "). Restarting worker process... PID: " + process_id);
      }
      first_start_done = true;
    }

    worker.WaitUntilEnded();
    platform::ChildExit child_exit;
    {
      std::lock_guard<std::mutex> lock(g_supervision.mutex);
      const pid_t session = worker.Id();
      child_exit = worker.Collect();
      // Before a stop is reported done and before the next worker binds its ports.
      EndLeftovers(session);
      g_supervision.worker = nullptr;
      SetWorkerProcessId(0);
      g_supervision.changed.notify_all();
      // A worker that ends during a stop was ended by it.
      if (g_supervision.stop_requested) return;
    }
    if (EndsSupervision(child_exit.system_code)) {
      WriteErrorLog("[ Core ] Unable to restart worker. Terminated. Code: " + std::to_string(child_exit.system_code));
      SetStatus(platform::ServiceState::kStopped, platform::kServiceSpecificError,
                static_cast<uint32_t>(child_exit.system_code));
      ReportStatus();
      return;
    }
    previous_exit_code = child_exit.system_code;
    // A worker that ended during its start-up is started again only after a growing pause.
    if (platform::EndedDuringStartUp(std::chrono::steady_clock::now() - started_at)) {
      WriteErrorLog("[ Core ] Worker ended during start-up. Restarting worker process in " +
                    std::to_string(restart_pause.AfterEarlyEnd().count()) + " s...");
    } else {
      restart_pause.Reset();
    }
  }
}

void HandleServiceControl(uint32_t control) {
  switch (control) {
    case platform::kServiceControlShutdown:
    case platform::kServiceControlStop:
      WriteErrorLog(control == platform::kServiceControlShutdown
                        ? "[ Core ] Received SERVICE_CONTROL_SHUTDOWN, shutting down..."
                        : "[ Core ] Received SERVICE_CONTROL_STOP, shutting down...");
      SetState(platform::ServiceState::kStopPending);
      ReportStatus();
      WriteErrorLog("[ Core ] Shutting down...");
      EndWorker();
      CloseErrorLog();
      SetState(platform::ServiceState::kStopped);
      break;
    case platform::kServiceControlInterrogate:
      SetState(platform::ServiceState::kRunning);
      WriteErrorLog("[ Core ] Received SERVICE_CONTROL_INTERROGATE.");
      break;
    default:
      break;
  }
  ReportStatus();
}

}  // namespace kovra
