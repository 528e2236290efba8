// The worker's TCP sockets, read from /proc. A process id is only used after its command line shows
// the server's worker, so a process that reused a number the log still names is never listed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "manager/core/tcp_connection_table.h"

namespace kovra::manager {

// The inodes of the sockets in <proc_root>/<process_id>/fd, sorted; empty when the folder cannot be
// read (the process is gone, or belongs to another user and the caller lacks the rights).
std::vector<uint64_t> SocketInodesOfProcess(int process_id, const std::string& proc_root = "/proc");

// The rows of the connection view: the worker's sockets in the tables of its own network namespace,
// <proc_root>/<process_id>/net/tcp, then those of .../net/tcp6. Empty when process_id is not the
// worker of program_folder (IsWorkerProcess).
std::vector<ConnectionRow> ListWorkerConnections(int process_id, const std::string& program_folder,
                                                 const std::string& proc_root = "/proc");

}  // namespace kovra::manager
