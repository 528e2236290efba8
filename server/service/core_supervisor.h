// The core: the service's process, which runs the worker, starts it again when it ends, and answers
// the service's controls. Every step goes to the error log with the "[ Core ] " tag.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/service_manager.h"

namespace kovra {

inline constexpr char kServiceName[] = "Kovra";
inline constexpr char kServiceDescription[] = "柯瓦网站服务器";

// The service status record, one per core process, and its handle.
extern platform::ServiceStatus g_service_status;
extern platform::ServiceStatusHandle g_service_status_handle;

// The worker's command: the executable's own path and "/worker".
std::vector<std::string> WorkerCommand();

// The body of RunServiceDispatcher, with the worker's command as an argument: fills the status
// record's fixed fields and runs the control dispatcher with RunCoreSupervisor as the service's main
// function. Returns when the service has stopped, or at once when this process cannot run the
// service (another core of this installation runs), which it tells on standard error.
void RunCoreDispatcher(const std::vector<std::string>& worker_command);

// The service's main function: starts the worker and starts it again whenever it ends, until it ends
// with 10001, 10002 or 10007 or the service is stopped. A worker that ends within ten seconds of its
// start is started again only after a pause that doubles with each such end in a row (1 s up to
// 60 s), each announced by one log line, so a worker that cannot start neither floods the log nor
// keeps the machine busy; a stop ends the pause at once.
void RunCoreSupervisor();

// The control handler, called on the dispatcher's thread. A stop asks the worker to end (SIGTERM),
// kills it when it has not ended after a few seconds, and waits for it before reporting stopped; no
// worker is started after a stop has begun.
void HandleServiceControl(uint32_t control);

}  // namespace kovra
