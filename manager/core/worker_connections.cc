#include "manager/core/worker_connections.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "platform/text_rules.h"

namespace kovra::manager {
namespace {

constexpr std::string_view kWorkerProgramName = "Kovra";
constexpr std::string_view kWorkerSwitch = "/worker";

std::string ProcessFolder(int process_id, const std::string& proc_root) {
  return proc_root + "/" + std::to_string(process_id);
}

// The whole of a /proc file, read in large pieces: the TCP tables list every socket of the machine
// and the kernel builds them afresh for every read.
std::string ReadWholeFile(const std::string& path) {
  std::string contents;
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return contents;
  std::vector<char> buffer(1 << 20);
  while (true) {
    const ssize_t count = read(descriptor, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    contents.append(buffer.data(), static_cast<size_t>(count));
  }
  close(descriptor);
  return contents;
}

}  // namespace

bool IsWorkerProcess(int process_id, const std::string& proc_root) {
  if (process_id <= 0) return false;
  const std::string command_line = ReadWholeFile(ProcessFolder(process_id, proc_root) + "/cmdline");
  // The arguments, each ended by a NUL.
  std::vector<std::string_view> arguments;
  std::string_view rest = command_line;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    arguments.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (arguments.size() != 2) return false;
  const std::string_view program = arguments[0];
  const size_t slash = program.rfind('/');
  const std::string_view file_name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  return file_name == kWorkerProgramName && platform::EqualsIgnoreAsciiCase(arguments[1], kWorkerSwitch);
}

std::vector<uint64_t> SocketInodesOfProcess(int process_id, const std::string& proc_root) {
  std::vector<uint64_t> inodes;
  const std::string folder = ProcessFolder(process_id, proc_root) + "/fd";
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return inodes;
  constexpr std::string_view kSocketPrefix = "socket:[";
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const ssize_t length = readlinkat(dirfd(directory), entry->d_name, target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) continue;
    const std::string_view link(target, static_cast<size_t>(length));
    if (link.substr(0, kSocketPrefix.size()) != kSocketPrefix || link.back() != ']') continue;
    uint64_t inode = 0;
    const char* first = link.data() + kSocketPrefix.size();
    const char* last = link.data() + link.size() - 1;
    const auto [end, error] = std::from_chars(first, last, inode, 10);
    if (error == std::errc() && end == last) inodes.push_back(inode);
  }
  closedir(directory);
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

std::vector<ConnectionRow> ListWorkerConnections(int process_id, const std::string& proc_root) {
  if (!IsWorkerProcess(process_id, proc_root)) return {};
  const std::vector<uint64_t> inodes = SocketInodesOfProcess(process_id, proc_root);
  if (inodes.empty()) return {};
  // The worker's own view of the tables: its network namespace may not be ours.
  const std::string net_folder = ProcessFolder(process_id, proc_root) + "/net";
  std::vector<ConnectionRow> rows = ConnectionRowsFromTable(process_id, ReadWholeFile(net_folder + "/tcp"), inodes);
  std::vector<ConnectionRow> rows6 = ConnectionRowsFromTable(process_id, ReadWholeFile(net_folder + "/tcp6"), inodes);
  rows.insert(rows.end(), std::make_move_iterator(rows6.begin()), std::make_move_iterator(rows6.end()));
  return rows;
}

}  // namespace kovra::manager
