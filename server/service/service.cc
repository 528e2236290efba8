/*
 * Registers the service "Kovra" with the system's service manager, unregisters it, and runs it.
 * When the manager cannot be opened, its failure status is handed back unchanged.
 */
#include "server/service/service.h"


#include "platform/process_paths.h"
#include "platform/service_manager.h"
#include "server/config/process_globals.h"
#include "server/service/core_supervisor.h"

namespace kovra {

platform::Status InstallService() {
  const auto manager = platform::OpenServiceManager();
  if (!manager.ok()) return manager.status();
  platform::ServiceRecord record;
  record.name = kServiceName;
  record.display_name = kServerDisplayName;
  record.description = kServiceDescription;
  // The record points the service at this very executable and its directory.
  record.executable = platform::ExecutablePath();
  record.working_directory = platform::ExecutableDirectory();
  return manager.value()->Install(record);
}

platform::Status RemoveService() {
  const auto manager = platform::OpenServiceManager();
  if (!manager.ok()) return manager.status();
  return manager.value()->Remove(kServiceName);
}

void RunServiceDispatcher() { RunCoreDispatcher(WorkerCommand()); }

}  // namespace kovra
