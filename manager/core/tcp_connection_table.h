// The TCP sockets of one process as the connection view lists them: the kernel's /proc/net/tcp and
// /proc/net/tcp6 tables, joined with the socket inodes that the process holds open, and the Linux
// TCP states written with the program's state texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::manager {

// One line of /proc/net/tcp or /proc/net/tcp6.
struct ProcTcpEntry {
  std::string local_address;   // inet_ntop text, "127.0.0.1" or "::1"
  uint16_t local_port = 0;
  std::string remote_address;
  uint16_t remote_port = 0;
  int linux_state = 0;         // the kernel's TCP_* number (1 ESTABLISHED ... 11 CLOSING)
  uint64_t inode = 0;          // 0 for sockets no process holds (TIME_WAIT, for example)
};

// One line of either table; std::nullopt for the heading and for anything malformed. The address
// length (8 or 32 hexadecimal digits) tells IPv4 from IPv6.
std::optional<ProcTcpEntry> ParseProcNetTcpLine(std::string_view line);

// Every parseable line of a whole table, in table order.
std::vector<ProcTcpEntry> ParseProcNetTcp(std::string_view text);

// The state numbering the state texts use: 1 CLOSED, 2 LISTEN, 3 SYN_SENT, 4 SYN_RCVD, 5 ESTAB,
// 6 FIN_WAIT1, 7 FIN_WAIT2, 8 CLOSE_WAIT, 9 CLOSING, 10 LAST_ACK, 11 TIME_WAIT, 12 DELETE_TCB.
// A Linux state with no counterpart gives 0.
int TcpStateFromLinuxState(int linux_state);

// The 13 state texts; element n is the text of state n, element 0 ("未知") that of unknown states.
const std::array<std::string_view, 13>& TcpStateTexts();

// The text of a state of the numbering above; "未知" for any number outside 1..12.
std::string_view TcpStateText(int state);

inline constexpr std::string_view kListeningStateText = "监听";

// A row of the connection view: texts as the list shows them.
struct ConnectionRow {
  int process_id = 0;
  std::string local_address;
  uint16_t local_port = 0;
  std::string remote_address;
  uint16_t remote_port = 0;
  std::string state_text;
};

// The rows of a whole table text (either table) whose sockets are among socket_inodes (sorted), in
// table order. Only those lines are parsed in full: the tables list every socket of the machine.
std::vector<ConnectionRow> ConnectionRowsFromTable(int process_id, std::string_view table_text,
                                                   const std::vector<uint64_t>& socket_inodes);

// The count the view shows: every row that is not a listening socket.
int CountConnections(const std::vector<ConnectionRow>& rows);

}  // namespace kovra::manager
