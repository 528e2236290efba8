#include "server/service/service.h"


#include "platform/process_paths.h"
#include "platform/service_manager.h"
#include "server/config/process_globals.h"
#include "server/service/core_supervisor.h"

namespace kovra {

platform::Status InstallService() {
  const auto manager = platform::OpenServiceManager();
  if (manager == nullptr) return platform::Status::FromErrno("open the service manager");
  platform::ServiceRecord record;
  record.name = kServiceName;
  record.display_name = kServerDisplayName;
  record.description = kServiceDescription;
  record.executable = platform::ExecutablePath();
  record.working_directory = platform::ExecutableDirectory();
  return manager->Install(record);
}

platform::Status RemoveService() {
  const auto manager = platform::OpenServiceManager();
  if (manager == nullptr) return platform::Status::FromErrno("open the service manager");
  return manager->Remove(kServiceName);
}

void RunServiceDispatcher() { RunCoreDispatcher(WorkerCommand()); }

}  // namespace kovra
