// The service manager: installing, removing, starting, stopping and querying a system service, and
// the running service's side of it (the control dispatcher, control handler and status reports).
//
// Two back ends, chosen at run time by OpenServiceManager:
// - systemd: a unit file "<name>.service" in the unit folder, enabled at install; start, stop and
//   query through systemctl, always run with an argument vector.
// - local: files in a state folder: "<name>.service" (the service record, written at install),
//   "<name>.lock" (held by the running service's process for its whole life; the lock's holder is
//   the service's process id, so no stale pid file can mislead a query or a stop) and
//   "<name>.status" (replaced atomically at every status report).
// Neither back end ever signals a process found by its program name.
//
// The running side (RunServiceControlDispatcher and friends) always holds the lock of the local
// state folder, so two cores of one installation never run at once, and writes the status file;
// under systemd (NOTIFY_SOCKET set) it also tells systemd of its state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/status.h"

namespace kovra::platform {

// Service states with the control manager's numbers; kNotInstalled comes only from queries.
enum class ServiceState : uint32_t {
  kNotInstalled = 0,
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

// What an installation registers.
struct ServiceRecord {
  std::string name;               // the service's name, for example "Kovra"; no "/"
  std::string display_name;       // shown by the system's service tools
  std::string description;        // kept with the service and read back by ReadDescription
  std::string executable;         // full path of the program, started as "<executable> /service"
  std::string working_directory;  // the service's current directory
};

// What a query finds. Exit codes and process ids are 0 when the back end does not know them.
struct ServiceQuery {
  ServiceState state = ServiceState::kNotInstalled;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  pid_t core_process_id = 0;
  pid_t worker_process_id = 0;
};

// Every action returns a failed Status on failure, with the error number ENOENT when the service is
// not installed, EEXIST when Install finds it installed, EALREADY when Start finds it running, ESRCH
// when Stop finds it not running, EINVAL for a record or name that cannot be stored, EIO when
// systemctl refused; any other number comes from the file system. Objects may be used from one thread at a time.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Registers the service (automatic start at boot where the back end has one).
  virtual Status Install(const ServiceRecord& record) = 0;
  // Asks a running instance to stop, without waiting and whatever the answer, then deletes the
  // service. A running instance goes on until it stops.
  virtual Status Remove(const std::string& name) = 0;
  // Starts "<executable> /service" and returns without waiting for it to report running.
  virtual Status Start(const std::string& name) = 0;
  // Sends the running instance the stop control and returns without waiting.
  virtual Status Stop(const std::string& name) = 0;
  // Ok with kNotInstalled when the service is not installed.
  virtual Status Query(const std::string& name, ServiceQuery* query) = 0;
  virtual Status ReadDescription(const std::string& name, std::string* description) = 0;
};

// The back end for this machine: KOVRA_SERVICE_BACKEND=local or =systemd forces one; unset or empty,
// systemd when /run/systemd/system exists, else local. The systemd back end takes its folder from
// KOVRA_SYSTEMD_UNIT_DIR (default /etc/systemd/system) and its program from KOVRA_SYSTEMCTL (default
// "systemctl"). Failed (EINVAL) for any other KOVRA_SERVICE_BACKEND.
StatusOr<std::unique_ptr<ServiceManager>> OpenServiceManager();
std::unique_ptr<ServiceManager> OpenLocalServiceManager(const std::string& state_directory);
std::unique_ptr<ServiceManager> OpenSystemdServiceManager(const std::string& unit_directory,
                                                          const std::string& systemctl);

// The local state folder: KOVRA_SERVICE_STATE_DIR; else /var/lib/kovra for root; else
// $XDG_STATE_HOME/kovra or $HOME/.local/state/kovra; else /tmp/kovra-<uid>.
std::string LocalServiceStateDirectory();

// The unit file that the systemd back end writes for record.
std::string SystemdUnitText(const ServiceRecord& record);

// ---- The running service's side ----

// Control codes handed to the control handler. Signals bring them: SIGTERM and SIGINT stop, SIGUSR1
// interrogate.
inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;

// The control manager's status record as the running service reports it.
inline constexpr uint32_t kServiceSpecificError = 1066;  // win32_exit_code: see the service-specific code
struct ServiceStatus {
  uint32_t service_type = 0;
  ServiceState current_state = ServiceState::kStartPending;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  pid_t worker_process_id = 0;  // the supervised worker, 0 while none runs
};

using ServiceControlHandler = void (*)(uint32_t control);
struct ServiceStatusTarget;
// Returned by RegisterServiceControlHandler; valid until the dispatcher returns. nullptr: none.
using ServiceStatusHandle = ServiceStatusTarget*;

// Runs the control dispatcher on the calling thread, which must be the process's main thread before
// any other thread exists (the control signals are blocked for every later thread). Takes the
// service's lock, starts service_main on a thread of its own and calls the registered control
// handler on the calling thread for each control that arrives. Returns ok once the stopped state
// has been reported and service_main has returned (service_main must return soon after it or the
// handler reported stopped), or once service_main returned without having registered a handler.
// Returns a failed Status at once when the process cannot run the service: error number EALREADY
// when another process runs it, or the file system's for the state folder.
Status RunServiceControlDispatcher(const std::string& service_name, const std::function<void()>& service_main);

// Registers handler for the controls of the service that this process's dispatcher runs; called by
// service_main. Failed (ESRCH) when no dispatcher runs service_name.
StatusOr<ServiceStatusHandle> RegisterServiceControlHandler(const std::string& service_name, ServiceControlHandler handler);

// Reports status (records it in the status file and tells systemd). Reporting the stopped state makes
// the dispatcher return. Safe from any thread. Failed when the report was not recorded.
Status SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

}  // namespace kovra::platform
