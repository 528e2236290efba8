/*
 * Reads /proc to decide whether a process id still belongs to this installation's worker.
 * ProcessFolder builds the folder path, and ReadProcFile reads one of its files whole.
 * IsWorkerProcess then checks that process's cmdline file with IsWorkerCommandLine, which requires
 * an exact match.
 */
#include "manager/core/worker_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/unique_fd.h"

namespace kovra::manager {

std::optional<std::string> ReadProcFile(const std::string& path) {
  const platform::UniqueFd descriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!descriptor.valid()) return std::nullopt;
  std::string contents;
  // Reads in 1 MiB pieces until read returns 0 or fails with anything but EINTR. A failed read
  // part-way returns what was read so far.
  std::vector<char> buffer(1 << 20);
  while (true) {
    const ssize_t count = read(descriptor.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    contents.append(buffer.data(), static_cast<size_t>(count));
  }
  return contents;
}

std::string ProcessFolder(int process_id, const std::string& proc_root) {
  return proc_root + "/" + std::to_string(process_id);
}

bool IsWorkerCommandLine(std::string_view command_line, const std::string& program_folder) {
  // Each argument in cmdline ends with a NUL, so only exactly "<folder>/Kovra\0/worker\0" matches;
  // extra arguments or another folder fail.
  const std::string expected = program_folder + "/Kovra" + std::string(1, '\0') + "/worker" + std::string(1, '\0');
  return command_line == expected;
}

bool IsWorkerProcess(int process_id, const std::string& program_folder, const std::string& proc_root) {
  // Ids of zero or below name no process folder, so /proc is not read for them.
  if (process_id <= 0) return false;
  const std::optional<std::string> command_line = ReadProcFile(ProcessFolder(process_id, proc_root) + "/cmdline");
  return command_line && IsWorkerCommandLine(*command_line, program_folder);
}

}  // namespace kovra::manager
