// Reading a plug-in's four descriptor texts without loading it into this program: loading a shared
// object runs its constructors, so it is loaded in a short-lived child process that sends the texts
// back through a pipe. A plug-in that crashes, hangs or misbehaves ends only that child.
#pragma once

#include <chrono>
#include <string>

#include "platform/status.h"

namespace kovra::manager {

struct PluginDescription {
  std::string name;
  std::string version;
  std::string author;
  std::string description;
};

enum class PluginProbeStatus {
  kDescribed,     // the texts were read
  kCannotLoad,    // the system's loader refused the file
  kNoDescriptor,  // loaded, but Kovra_GetPluginDesc is missing
  kFailed,        // the child crashed, hung past the time limit or sent nonsense
};

struct PluginProbe {
  PluginProbeStatus status = PluginProbeStatus::kFailed;
  PluginDescription description;  // set for kDescribed; a null text pointer gives ""
  std::string detail;             // the loader's message for kCannotLoad, else why it failed
};

inline constexpr std::chrono::milliseconds kPluginProbeTimeLimit{5000};

// Loads path in a child process, calls its Kovra_GetPluginDesc there and returns the texts (each cut
// to 64 KiB). Never calls Kovra_InitPlugin or Kovra_PluginProc. Any thread may call it; it waits for
// the child, which is killed at the time limit.
PluginProbe ProbePlugin(const std::string& path,
                        std::chrono::milliseconds time_limit = kPluginProbeTimeLimit);

enum class SharedObjectCheck {
  kLoadable,        // an ELF shared object of this machine's kind
  kNotSharedObject, // not ELF, or an ELF file that is no shared object
  kOtherMachine,    // a shared object built for another machine, word size or byte order
};

// Looks at the file's ELF header only; loads nothing. Failed with the system's error number when
// the file cannot be opened or read.
platform::StatusOr<SharedObjectCheck> CheckSharedObjectFile(const std::string& path);

}  // namespace kovra::manager
