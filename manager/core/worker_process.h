// Which process is this installation's worker. A process id comes from error.log or the status
// memory and may since have been reused by another program, so every reader of /proc/<pid> checks
// the command line first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovra::manager {

// The whole of a /proc file (the kernel builds such files afresh for every read, so they are read in
// large pieces); empty optional when it cannot be opened.
std::optional<std::string> ReadProcFile(const std::string& path);

// <proc_root>/<process_id>
std::string ProcessFolder(int process_id, const std::string& proc_root);

// True when the NUL-separated command line is the worker's as the service starts it:
// "<program_folder>/Kovra" "/worker".
bool IsWorkerCommandLine(std::string_view command_line, const std::string& program_folder);

// True when <proc_root>/<process_id>/cmdline is the worker of program_folder. False for 0, negative
// numbers, processes that are gone and other programs (another installation's worker included).
bool IsWorkerProcess(int process_id, const std::string& program_folder, const std::string& proc_root = "/proc");

}  // namespace kovra::manager
