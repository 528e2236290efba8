// The messages between the worker and the program launcher (program_launcher.h). Both ends are
// built from the same source, so the layouts are the machine's own; every message is one
// SOCK_SEQPACKET packet of exactly its size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovra::platform::launcher_protocol {

enum class Kind : uint32_t {
  // Launcher -> worker, on the shared socket once: the launcher serves.
  kReady = 1,
  // Worker -> launcher, on the shared socket: StartHeader, the texts, and kStartDescriptors
  // descriptors (standard input, output, error, the program's channel) as SCM_RIGHTS.
  kStart = 2,
  // Launcher -> worker, on a program's channel (Report).
  kStarted = 3,      // value: the process id
  kStartFailed = 4,  // value: the error number
  kEnded = 5,        // value: the wait status, as waitpid gives it
  // Worker -> launcher, on a program's channel (Order).
  kKill = 6,
  kRelease = 7,
};

// Followed by text_size bytes: the path, the working directory, argument_count arguments and
// environment_count environment entries, each ended by a NUL byte and holding none.
struct StartHeader {
  Kind kind;
  uint32_t argument_count;
  uint32_t environment_count;
  uint32_t text_size;
};

struct Report {
  Kind kind;
  int32_t value;
};

struct Order {
  Kind kind;
};

inline constexpr int kStartDescriptors = 4;
// The most text a start may carry: what execve itself takes for arguments and environment with the
// usual stack limit, and the path and folder.
inline constexpr size_t kLargestStartText = 2 * 1024 * 1024 + 2 * 4096;
inline constexpr size_t kLargestStart = sizeof(StartHeader) + kLargestStartText;

}  // namespace kovra::platform::launcher_protocol
