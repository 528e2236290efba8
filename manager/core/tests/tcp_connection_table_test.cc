/*
 * Checks the reading of text laid out like Linux's /proc/net/tcp and /proc/net/tcp6.
 * ParseProcNetTcpLine turns one line into addresses, ports, state and inode. ParseProcNetTcp does
 * this for a whole table, skipping the heading and any bad line. ConnectionRowsFromTable keeps
 * only the sockets whose inode is in the given list, stamps each with the process id and adds its
 * state text. TcpStateFromLinuxState maps a Linux state into a thirteen-entry text table that has
 * its own numbering.
 */
#include "manager/core/tcp_connection_table.h"

#include <gtest/gtest.h>

namespace kovra::manager {
namespace {

// Four IPv4 sockets: one listening (state 0A), one established (01), one in TIME_WAIT (06) with
// inode 0, and one of another user in state 08. The address word is little-endian, so 0100007F
// reads as 127.0.0.1.
constexpr char kTcpTable[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 4243 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:1F90 0100007F:C351 06 00000000:00000000 03:00000D2F 00000000     0        0 0 3 "
    "0000000000000000\n"
    "   3: 0A00020F:0050 C0A80001:D431 08 00000000:00000000 00:00000000 00000000  1000        0 777 1 "
    "0000000000000000 20 4 30 10 -1\n";

// In IPv6 each 32-bit group has its bytes reversed in the same way, so ...01000000 gives ::1 and
// ...FFFF00000100007F gives ::ffff:127.0.0.1.
constexpr char kTcp6Table[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue "
    "tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 5000 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0000000000000000FFFF00000100007F:1F90 0000000000000000FFFF00000100007F:9C40 01 00000000:00000000 "
    "00:00000000 00000000     0        0 5001 1 0000000000000000 20 4 30 10 -1\n";

TEST(ProcNetTcp, LinesBecomeAddressesPortsStatesAndInodes) {
  const std::vector<ProcTcpEntry> v4 = ParseProcNetTcp(kTcpTable);
  const std::vector<ProcTcpEntry> v6 = ParseProcNetTcp(kTcp6Table);
  ASSERT_EQ(v4.size(), 4u);  // the heading is skipped
  ASSERT_EQ(v6.size(), 2u);
  struct Expected {
    const ProcTcpEntry& entry;
    const char* local;
    int local_port;
    const char* remote;
    int remote_port;
    int state;
    uint64_t inode;
  };
  // Ports are plain hex: 1F90 is 8080 and C350 is 50000. The state is the hex value as Linux gives
  // it, so 0A becomes 10.
  const Expected cases[] = {
      {v4[0], "127.0.0.1", 8080, "0.0.0.0", 0, 10, 4242},
      {v4[1], "127.0.0.1", 8080, "127.0.0.1", 50000, 1, 4243},
      {v4[2], "127.0.0.1", 8080, "127.0.0.1", 50001, 6, 0},
      {v4[3], "15.2.0.10", 80, "1.0.168.192", 54321, 8, 777},  // bytes as they lie in the word
      {v6[0], "::1", 8080, "::", 0, 10, 5000},
      {v6[1], "::ffff:127.0.0.1", 8080, "::ffff:127.0.0.1", 40000, 1, 5001},
  };
  for (const Expected& c : cases) {
    EXPECT_EQ(c.entry.local_address, c.local);
    EXPECT_EQ(c.entry.local_port, c.local_port);
    EXPECT_EQ(c.entry.remote_address, c.remote);
    EXPECT_EQ(c.entry.remote_port, c.remote_port);
    EXPECT_EQ(c.entry.linux_state, c.state);
    EXPECT_EQ(c.entry.inode, c.inode);
  }
}

TEST(ProcNetTcp, MalformedLinesAreSkipped) {
  // Each line breaks one rule: too few fields, an address that is not eight hex digits, no colon
  // before the port, a non-hex character in the inode or port, or a port longer than four hex
  // digits.
  const char* lines[] = {
      "",
      "   0: 0100007F:1F90 00000000:0000 0A",                                              // cut short
      "   0: 0100007:1F90 00000000:0000 0A 0:0 0:0 0 0 0 42",                              // 7 digits
      "   0: 0100007F1F90 00000000:0000 0A 0:0 0:0 0 0 0 42",                              // no colon
      "   0: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 0 0 4x2",                            // inode
      "   0: 0100007F:1F9G 00000000:0000 0A 0:0 0:0 0 0 0 42",                             // port
      "   0: 0100007F:1F9012 00000000:0000 0A 0:0 0:0 0 0 0 42",                           // port > 16 bits
  };
  for (const char* line : lines) EXPECT_FALSE(ParseProcNetTcpLine(line).has_value()) << line;
  // The sl field without leading spaces, followed by nine fields ending with the inode, is enough
  // for a line to be accepted.
  EXPECT_TRUE(ParseProcNetTcpLine("0: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 0 0 42").has_value());
}

TEST(TcpStates, LinuxStatesGetTheTextsOfTheirCounterparts) {
  const struct {
    int linux_state;
    const char* text;
  } cases[] = {
      {1, "会话中"},          {2, "发送同步空闲字符"}, {3, "接收同步空闲字符"}, {4, "结束等待1"},
      {5, "结束等待2"},       {6, "连接等待"},         {7, "已关闭"},           {8, "关闭等待"},
      {9, "命令正确应答"},    {10, "监听"},            {11, "关闭中"},          {12, "未知"},
      {13, "未知"},           {0, "未知"},             {-1, "未知"},
  };
  // Linux states 1 to 11 get their own texts; 12, 13, 0 and -1 all fall to 未知.
  for (const auto& c : cases) EXPECT_EQ(TcpStateText(TcpStateFromLinuxState(c.linux_state)), c.text) << c.linux_state;
  // The table keeps its own numbering: element state + 1 counted from 1.
  EXPECT_EQ(TcpStateTexts().size(), 13u);
  // TcpStateText counts from 1, so 12 is an entry no Linux state reaches and 13 is the last entry.
  EXPECT_EQ(TcpStateText(12), "删除TCP连接");
  EXPECT_EQ(TcpStateText(13), "未知");
}

TEST(ConnectionRows, OnlyTheProcessSocketsInTableOrderAndListeningRowsUncounted) {
  // 0 never matches: sockets nobody holds (TIME_WAIT) belong to no process.
  const std::vector<uint64_t> inodes = {0, 4242, 4243, 5000, 5001};
  // 31 is only copied into each row's process_id.
  std::vector<ConnectionRow> rows = ConnectionRowsFromTable(31, kTcpTable, inodes);
  const std::vector<ConnectionRow> rows6 = ConnectionRowsFromTable(31, kTcp6Table, inodes);
  rows.insert(rows.end(), rows6.begin(), rows6.end());
  // The TIME_WAIT socket has inode 0 and inode 777 is not in the list, so two IPv4 and two IPv6
  // rows remain, in table order.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].state_text, "监听");
  EXPECT_EQ(rows[1].remote_port, 50000);
  EXPECT_EQ(rows[1].state_text, "会话中");
  EXPECT_EQ(rows[2].local_address, "::1");
  EXPECT_EQ(rows[3].remote_address, "::ffff:127.0.0.1");
  EXPECT_EQ(rows[3].process_id, 31);
  // CountConnections leaves out listening rows, so the four rows count as 2, and an empty list
  // counts as 0.
  EXPECT_EQ(CountConnections(rows), 2);
  EXPECT_EQ(CountConnections({}), 0);
  // A malformed line with a matching inode is skipped, not half read.
  EXPECT_TRUE(ConnectionRowsFromTable(31, "0: 0100007F:1F9G 00000000:0000 0A 0:0 0:0 0 0 0 4242\n", inodes).empty());
}

}  // namespace
}  // namespace kovra::manager
