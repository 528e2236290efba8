// The administration program's hold on the server's service "Kovra": state queries, start, stop with
// a bounded wait, and install or remove by running the server program itself.
//
// Every call blocks (the stop for up to its bound); the windows run them off the window thread.
// One object is used from one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/service_manager.h"
#include "platform/status.h"

namespace kovra::manager {

// States as the control manager numbers them: 4 running, 1 stopped, 0 not installed (or the service
// manager cannot be reached), 2 and 3 pending.
inline constexpr int kServiceNotInstalled = 0;
inline constexpr int kServiceStopped = 1;
inline constexpr int kServiceRunning = 4;

// An action's failed Status carries no system error number: its what() is the whole reason in
// Chinese, fit for the operator (never the system's English text).

class ServiceControl {
 public:
  // manager null: the back end of this machine (OpenServiceManager).
  explicit ServiceControl(std::string program_folder, std::unique_ptr<platform::ServiceManager> manager = nullptr);

  int QueryState();
  // The core's process id while it runs, else 0.
  pid_t CoreProcessId();

  // Starts a stopped service and waits up to bound for it to report running. The start holds once
  // the worker has logged that it finished starting (its ports are open then), or, without a
  // readable error log, when the service still runs a second after it was asked to start; a service
  // still running at the bound holds too. A service that falls back to stopped ends the wait at
  // once, with the reason it left (ServiceStopReason).
  platform::Status Start(std::chrono::milliseconds bound);
  // Sends the stop control and waits up to bound for the service to end. A service still running
  // then is killed: its core (found through the service manager, never by name), whose worker dies
  // with it; then the wait is repeated once. A service that is not running is already stopped: ok.
  platform::Status Stop(std::chrono::milliseconds bound);
  // Runs "<program folder>/Kovra <mode_switch>" ("/install" or "/remove") with an argument vector and
  // waits for its exit; a non-zero exit is a failure that names the exit code (ServerExitText).
  platform::Status RunServerCommand(const std::string& mode_switch);
  // The service's description; "" when it cannot be read.
  std::string ReadDescription();

 private:
  bool WaitForState(bool (*done)(int state), std::chrono::milliseconds bound);
  platform::ServiceQuery QueryService();

  std::string program_folder_;
  std::unique_ptr<platform::ServiceManager> manager_;
  platform::Status manager_opened_;  // why manager_ is null
};

// The server program's exit code in the system's numbers (status 19 is 10003), e.g. "退出代码 10003",
// and what the server said why: a pointer to the log page when its error log holds that line, else
// the server's own words on a line of their own.
std::string ServerExitText(int system_code, const std::string& output, bool output_in_error_log);

// Why a service that was asked to start is stopped again, from the exit codes it reported.
std::string ServiceStopReason(uint32_t win32_exit_code, uint32_t service_specific_exit_code);

}  // namespace kovra::manager
