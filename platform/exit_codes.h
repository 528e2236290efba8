// The system's exit codes (10000, 10003, ...) and the 8-bit statuses a Linux process can carry.
// Log lines and service reports keep the system's numbers; only the process status is mapped.
#pragma once

namespace kovra::platform {

enum SystemExitCode : int {
  kExitSuccess = 10000,
  kExitReserved1 = 10001,
  kExitReserved2 = 10002,
  kExitInstallFailed = 10003,
  kExitRemoveFailed = 10004,
  kExitNoServer = 10007,
  kExitNoAllocationGranularity = 10009,
  kExitJobObjectFailed = 10010,
  kExitTlsSetupFailed = 10011,
};

// 10000 -> 0; every other code -> its low byte (10003 -> 19, 10007 -> 23, 10011 -> 27).
int ToProcessStatus(int system_code);

// The inverse for the codes of SystemExitCode (0 -> 10000, 23 -> 10007, ...); an unknown status is
// returned unchanged.
int FromProcessStatus(int process_status);

// Ends the process with the status of system_code after flushing standard output. Like the system's
// own process exit it runs no static destructors or exit handlers, since other threads may still run.
[[noreturn]] void ExitProcess(int system_code);

}  // namespace kovra::platform
