// Status-bar part 1: the worker's figures while the service runs, else the machine's memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::manager {

// The resident size in bytes (VmRSS) of /proc/<pid>, read only when its command line is the worker
// of program_folder; empty optional otherwise (no such process, another program, no access).
// proc_root is "/proc" outside tests.
std::optional<uint64_t> ReadWorkerResidentBytes(pid_t pid, const std::string& program_folder,
                                                const std::string& proc_root = "/proc");

// "工作进程: <pid>  连接数: n  内存: <shell size>"; memory_bytes 0 when it could not be read.
std::string WorkerStatusText(pid_t pid, int32_t connections, uint64_t memory_bytes);

struct MachineMemory {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
};

// MemTotal and MemAvailable (MemFree where the kernel has no MemAvailable) of a meminfo text.
MachineMemory ParseMemInfo(std::string_view meminfo);
// The machine's /proc/meminfo; zeroes when it cannot be read.
MachineMemory ReadMachineMemory(const std::string& proc_root = "/proc");

// "总内存: <used, two decimals> MB/<total> MB，使用率: <load>%".
std::string MachineMemoryText(const MachineMemory& memory);

}  // namespace kovra::manager
