/*
 * Produces the status-bar texts from /proc files read under proc_root. KilobytesOf pulls a "key: N
 * kB" value out of a status or meminfo text and turns it into bytes. The worker's resident size is
 * read only after IsWorkerProcess confirms the pid. Machine memory comes from meminfo, and
 * MachineMemoryText formats it.
 */
#include "manager/core/process_status_text.h"

#include <cstdio>

#include "manager/core/byte_size_text.h"
#include "manager/core/worker_process.h"

namespace kovra::manager {
namespace {

// The number of kB after "<key>:" at the start of a line; empty optional when the key is absent.
std::optional<uint64_t> KilobytesOf(std::string_view text, std::string_view key) {
  // Walks the text line by line and matches only a line where the key is followed directly by ':',
  // so key "Mem" never matches "MemTotal:". For example, "MemTotal:  16318480 kB" gives 16318480 ×
  // 1024 = 16710123520 bytes, because %llu skips the blanks.
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      unsigned long long kilobytes = 0;
      if (std::sscanf(std::string(line.substr(key.size() + 1)).c_str(), "%llu", &kilobytes) == 1) {
        return static_cast<uint64_t>(kilobytes) * 1024;
      }
      // A matching line without a number ends the search; later lines are not tried.
      return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> ReadWorkerResidentBytes(pid_t pid, const std::string& program_folder,
                                                const std::string& proc_root) {
  // The identity check comes first, so a pid reused by another program yields nothing.
  if (!IsWorkerProcess(pid, program_folder, proc_root)) return std::nullopt;
  const std::optional<std::string> status = ReadProcFile(ProcessFolder(pid, proc_root) + "/status");
  if (!status) return std::nullopt;
  // A status without a VmRSS line gives an empty optional.
  return KilobytesOf(*status, "VmRSS");
}

std::string WorkerStatusText(pid_t pid, int32_t connections, uint64_t memory_bytes) {
  return "工作进程: <" + std::to_string(pid) + ">  连接数: " + std::to_string(connections) +
         "  内存: " + FormatShellByteSize(memory_bytes);
}

MachineMemory ParseMemInfo(std::string_view meminfo) {
  MachineMemory memory;
  memory.total_bytes = KilobytesOf(meminfo, "MemTotal").value_or(0);
  std::optional<uint64_t> available = KilobytesOf(meminfo, "MemAvailable");
  if (!available) available = KilobytesOf(meminfo, "MemFree");
  memory.available_bytes = available.value_or(0);
  // The clamp keeps available ≤ total, which the subtraction in MachineMemoryText relies on.
  if (memory.available_bytes > memory.total_bytes) memory.available_bytes = memory.total_bytes;
  return memory;
}

MachineMemory ReadMachineMemory(const std::string& proc_root) {
  const std::optional<std::string> meminfo = ReadProcFile(proc_root + "/meminfo");
  if (!meminfo) return {};
  return ParseMemInfo(*meminfo);
}

std::string MachineMemoryText(const MachineMemory& memory) {
  const uint64_t used = memory.total_bytes - memory.available_bytes;
  // A total of 0 gives load 0 instead of dividing by zero. For example, total 8589934592 and
  // available 2147483648 give used 6 GiB and load 75, printed as 6144.00 MB/8192 MB. The total is
  // cut to whole MiB.
  const unsigned load = memory.total_bytes == 0 ? 0 : static_cast<unsigned>(used * 100 / memory.total_bytes);
  char text[160];
  std::snprintf(text, sizeof text, "总内存: %.2f MB/%llu MB，使用率: %u%%", static_cast<double>(used) / 1048576.0,
                static_cast<unsigned long long>(memory.total_bytes / 1048576), load);
  return text;
}

}  // namespace kovra::manager
