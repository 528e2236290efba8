#include "platform/exit_codes.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace kovra::platform {
namespace {

constexpr SystemExitCode kKnownCodes[] = {
    kExitSuccess,      kExitReserved1,  kExitReserved2,
    kExitInstallFailed, kExitRemoveFailed, kExitNoServer,
    kExitNoAllocationGranularity, kExitJobObjectFailed, kExitTlsSetupFailed,
};

}  // namespace

int ToProcessStatus(int system_code) {
  if (system_code == kExitSuccess) return 0;
  return system_code & 0xFF;
}

int FromProcessStatus(int process_status) {
  for (const SystemExitCode code : kKnownCodes) {
    if (ToProcessStatus(code) == process_status) return code;
  }
  return process_status;
}

void ExitProcess(int system_code) {
  std::cout.flush();
  std::fflush(stdout);
  // Other threads may still run: static destructors and atexit handlers must not race them.
  _exit(ToProcessStatus(system_code));
}

}  // namespace kovra::platform
