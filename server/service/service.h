// The server as a system service: installing and removing it, and the core process that runs it and
// supervises the worker.
#pragma once

namespace kovra {

// Install and remove the service "Kovra". false on failure with errno set for OsErrorText.
bool InstallService();
bool RemoveService();

// Runs the service (the core): registers for service controls, starts and supervises the worker
// ("<exe> /worker"), and returns when the service has stopped.
void RunServiceDispatcher();

}  // namespace kovra
