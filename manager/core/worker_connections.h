// The worker's TCP sockets, read from /proc. A process id is only used after its command line shows
// the server's worker, so a process that reused a number the log still names is never listed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "manager/core/tcp_connection_table.h"

namespace kovra::manager {

// True when <proc_root>/<process_id>/cmdline is the worker's: a program whose file name is "Kovra"
// started with the single argument "/worker" (letters in any case), as the service starts it.
// False for 0, negative numbers and processes that are gone.
bool IsWorkerProcess(int process_id, const std::string& proc_root = "/proc");

// The inodes of the sockets in <proc_root>/<process_id>/fd, sorted; empty when the folder cannot be
// read (the process is gone, or belongs to another user and the caller lacks the rights).
std::vector<uint64_t> SocketInodesOfProcess(int process_id, const std::string& proc_root = "/proc");

// The rows of the connection view: the worker's sockets in the tables of its own network namespace,
// <proc_root>/<process_id>/net/tcp, then those of .../net/tcp6. Empty when process_id is not the
// worker (IsWorkerProcess).
std::vector<ConnectionRow> ListWorkerConnections(int process_id, const std::string& proc_root = "/proc");

}  // namespace kovra::manager
