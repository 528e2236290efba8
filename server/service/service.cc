#include "server/service/service.h"

#include <cerrno>

#include "platform/process_paths.h"
#include "platform/service_manager.h"
#include "server/config/process_globals.h"
#include "server/service/core_supervisor.h"

namespace kovra {

bool InstallService() {
  const auto manager = platform::OpenServiceManager();
  if (manager == nullptr) return false;
  platform::ServiceRecord record;
  record.name = kServiceName;
  record.display_name = kServerDisplayName;
  record.description = kServiceDescription;
  record.executable = platform::ExecutablePath();
  record.working_directory = platform::ExecutableDirectory();
  return manager->Install(record);
}

bool RemoveService() {
  const auto manager = platform::OpenServiceManager();
  if (manager == nullptr) return false;
  return manager->Remove(kServiceName);
}

void RunServiceDispatcher() { RunCoreDispatcher(WorkerCommand()); }

}  // namespace kovra
