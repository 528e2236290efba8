/*
 * Lists the TCP connections of the server's worker process. It first confirms the process id with
 * IsWorkerProcess. It then collects the inodes of the socket links under the process's fd folder.
 * Finally it passes the tcp and tcp6 tables from the process's own net folder, together with those
 * inodes, to ConnectionRowsFromTable, and puts the IPv4 rows before the IPv6 rows.
 */
#include "manager/core/worker_connections.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "manager/core/worker_process.h"

namespace kovra::manager {

std::vector<uint64_t> SocketInodesOfProcess(int process_id, const std::string& proc_root) {
  std::vector<uint64_t> inodes;
  const std::string folder = ProcessFolder(process_id, proc_root) + "/fd";
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return inodes;
  constexpr std::string_view kSocketPrefix = "socket:[";
  while (const dirent* entry = readdir(directory)) {
    // Skips "." and "..", which are not descriptors.
    if (entry->d_name[0] == '.') continue;
    char target[64];
    // readlinkat adds no terminating NUL. A length that fills the whole buffer may be cut off, so
    // such links are skipped. Socket links read like "socket:[12345]".
    const ssize_t length = readlinkat(dirfd(directory), entry->d_name, target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) continue;
    const std::string_view link(target, static_cast<size_t>(length));
    if (link.substr(0, kSocketPrefix.size()) != kSocketPrefix || link.back() != ']') continue;
    uint64_t inode = 0;
    const char* first = link.data() + kSocketPrefix.size();
    const char* last = link.data() + link.size() - 1;
    // Only the digits between "[" and "]" are accepted: a stray character or an overflowing number
    // drops the entry.
    const auto [end, error] = std::from_chars(first, last, inode, 10);
    if (error == std::errc() && end == last) inodes.push_back(inode);
  }
  closedir(directory);
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

std::vector<ConnectionRow> ListWorkerConnections(int process_id, const std::string& program_folder,
                                                 const std::string& proc_root) {
  if (!IsWorkerProcess(process_id, program_folder, proc_root)) return {};
  const std::vector<uint64_t> inodes = SocketInodesOfProcess(process_id, proc_root);
  // Without sockets there is nothing to match, so the tables are not read.
  if (inodes.empty()) return {};
  // The worker's own view of the tables: its network namespace may not be ours.
  const std::string net_folder = ProcessFolder(process_id, proc_root) + "/net";
  // A table that cannot be read counts as empty text and gives no rows.
  std::vector<ConnectionRow> rows = ConnectionRowsFromTable(process_id, ReadProcFile(net_folder + "/tcp").value_or(""), inodes);
  std::vector<ConnectionRow> rows6 = ConnectionRowsFromTable(process_id, ReadProcFile(net_folder + "/tcp6").value_or(""), inodes);
  rows.insert(rows.end(), std::make_move_iterator(rows6.begin()), std::make_move_iterator(rows6.end()));
  return rows;
}

}  // namespace kovra::manager
