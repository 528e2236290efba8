// The server as a system service: installing and removing it, and the core process that runs it and
// supervises the worker.
#pragma once

#include "platform/status.h"

namespace kovra {

// Install and remove the service "Kovra". A failure carries the error number for OsErrorText.
platform::Status InstallService();
platform::Status RemoveService();

// Runs the service (the core): registers for service controls, starts and supervises the worker
// ("<exe> /worker"), and returns when the service has stopped.
void RunServiceDispatcher();

}  // namespace kovra
