/*
 * Turns the kernel's TCP socket tables into rows for one process's connection view.
 * ConnectionRowsFromTable walks the table text line by line. It reads only the inode column first,
 * through InodeField, and parses a line fully with ParseProcNetTcpLine only when that inode is in
 * the process's sorted inode list. Parsing splits the line on blanks and decodes the hex endpoints
 * into inet_ntop text and the hex state. TcpStateFromLinuxState and TcpStateText then turn the
 * kernel's number into the shown text, which CountConnections compares against the listening text.
 */
#include "manager/core/tcp_connection_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kovra::manager {
namespace {

// Indexed by the numbering TcpStateFromLinuxState returns: element 0 serves unknown states, and
// elements 1 to 12 follow the order given in the header.
constexpr std::array<std::string_view, 13> kTcpStateTexts = {
    "未知",       "已关闭",     "监听",     "发送同步空闲字符", "接收同步空闲字符", "会话中",      "结束等待1",
    "结束等待2", "关闭等待",   "关闭中",   "命令正确应答",     "连接等待",         "删除TCP连接",
};

// Runs of spaces and tabs give no empty fields, so "  0: a" yields two fields; splitting stops at
// the first newline.
std::vector<std::string_view> SplitBlanks(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t position = 0;
  while (position < line.size()) {
    while (position < line.size() && (line[position] == ' ' || line[position] == '\t')) ++position;
    const size_t start = position;
    while (position < line.size() && line[position] != ' ' && line[position] != '\t' && line[position] != '\n') {
      ++position;
    }
    if (position > start) fields.push_back(line.substr(start, position - start));
    if (position < line.size() && line[position] == '\n') break;
  }
  return fields;
}

// Accepts only a whole hexadecimal text that fits Number: from_chars refuses overflow, so a port
// above FFFF fails for uint16_t, and the end check refuses trailing bytes such as the x of "1Fx".
template <class Number>
bool ParseHex(std::string_view text, Number& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of the address as the number it holds in memory (%08X), so the
// word's native bytes are the address bytes in network order.
bool ParseAddress(std::string_view hex, std::string& text) {
  // Eight digits are one IPv4 word and 32 digits are four IPv6 words; any other length, such as 16
  // or 9, is refused.
  const size_t words = hex.size() / 8;
  if ((words != 1 && words != 4) || hex.size() % 8 != 0) return false;
  unsigned char bytes[16];
  for (size_t word = 0; word < words; ++word) {
    uint32_t value = 0;
    if (!ParseHex(hex.substr(word * 8, 8), value)) return false;
    // On a little-endian machine "0100007F" parses to 0x0100007F, whose memory bytes 7F 00 00 01
    // read as 127.0.0.1.
    std::memcpy(bytes + word * 4, &value, 4);
  }
  char buffer[INET6_ADDRSTRLEN] = {};
  // An address inet_ntop cannot render still counts as parsed, with the text <ERROR>, so its line
  // is kept.
  if (inet_ntop(words == 1 ? AF_INET : AF_INET6, bytes, buffer, sizeof buffer) == nullptr) {
    text = "<ERROR>";
  } else {
    text = buffer;
  }
  return true;
}

bool ParseEndpoint(std::string_view field, std::string& address, uint16_t& port) {
  // Splitting at the first colon: "0100007F:1F90" gives the address above and port 0x1F90, which
  // is 8080.
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  return ParseAddress(field.substr(0, colon), address) && ParseHex(field.substr(colon + 1), port);
}

// The tenth field (the inode) of a line, found without parsing the others.
std::optional<uint64_t> InodeField(std::string_view line) {
  size_t position = 0;
  for (int field = 0; field < 10; ++field) {
    while (position < line.size() && (line[position] == ' ' || line[position] == '\t')) ++position;
    const size_t start = position;
    while (position < line.size() && line[position] != ' ' && line[position] != '\t') ++position;
    // A line with fewer than ten fields, such as the empty rest after the last newline, gives no
    // inode.
    if (position == start) return std::nullopt;
    if (field == 9) {
      uint64_t inode = 0;
      // The inode column is decimal, unlike the hexadecimal columns before it.
      const auto [end, error] = std::from_chars(line.data() + start, line.data() + position, inode, 10);
      if (error != std::errc() || end != line.data() + position) return std::nullopt;
      return inode;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcTcpEntry> ParseProcNetTcpLine(std::string_view line) {
  // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
  const std::vector<std::string_view> fields = SplitBlanks(line);
  // The heading's first field "sl" has no trailing colon, so the heading is refused here; data
  // lines begin with a slot such as "0:".
  if (fields.size() < 10 || fields[0].empty() || fields[0].back() != ':') return std::nullopt;
  ProcTcpEntry entry;
  if (!ParseEndpoint(fields[1], entry.local_address, entry.local_port)) return std::nullopt;
  if (!ParseEndpoint(fields[2], entry.remote_address, entry.remote_port)) return std::nullopt;
  // The state is hexadecimal: "0A" is 10, LISTEN.
  if (!ParseHex(fields[3], entry.linux_state)) return std::nullopt;
  const std::string_view inode = fields[9];
  const auto [end, error] = std::from_chars(inode.data(), inode.data() + inode.size(), entry.inode, 10);
  if (error != std::errc() || end != inode.data() + inode.size()) return std::nullopt;
  return entry;
}

std::vector<ProcTcpEntry> ParseProcNetTcp(std::string_view text) {
  std::vector<ProcTcpEntry> entries;
  // A text ending in a newline stops when the remainder is empty; a last line without a newline is
  // still parsed before the npos break.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (auto entry = ParseProcNetTcpLine(line)) entries.push_back(std::move(*entry));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return entries;
}

int TcpStateFromLinuxState(int linux_state) {
  switch (linux_state) {
    // Example: Linux 10 (LISTEN) gives 2, whose element in the text table equals
    // kListeningStateText.
    case 1: return 5;    // ESTABLISHED
    case 2: return 3;    // SYN_SENT
    case 3: return 4;    // SYN_RECV
    case 4: return 6;    // FIN_WAIT1
    case 5: return 7;    // FIN_WAIT2
    case 6: return 11;   // TIME_WAIT
    case 7: return 1;    // CLOSE
    case 8: return 8;    // CLOSE_WAIT
    case 9: return 10;   // LAST_ACK
    case 10: return 2;   // LISTEN
    case 11: return 9;   // CLOSING
    default: return 0;   // NEW_SYN_RECV, BOUND_INACTIVE and anything newer
  }
}

const std::array<std::string_view, 13>& TcpStateTexts() { return kTcpStateTexts; }

std::string_view TcpStateText(int state) {
  // The range check keeps negative or too-large numbers from indexing past the array; they get
  // element 0.
  if (state < 1 || state > 12) return kTcpStateTexts[0];
  return kTcpStateTexts[state];
}

std::vector<ConnectionRow> ConnectionRowsFromTable(int process_id, std::string_view table_text,
                                                   const std::vector<uint64_t>& socket_inodes) {
  std::vector<ConnectionRow> rows;
  std::string_view text = table_text;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // Advancing before the checks lets the continue statements below skip a line without looping
    // forever; a last line without a newline takes the rest.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::optional<uint64_t> inode = InodeField(line);
    // Inode 0 is skipped even if the list holds 0. binary_search needs socket_inodes sorted
    // ascending, or matches can be missed.
    if (!inode || *inode == 0 || !std::binary_search(socket_inodes.begin(), socket_inodes.end(), *inode)) continue;
    const std::optional<ProcTcpEntry> entry = ParseProcNetTcpLine(line);
    if (!entry) continue;
    // The state goes through both mappings, so an unknown Linux state shows element 0's text.
    rows.push_back({process_id, entry->local_address, entry->local_port, entry->remote_address, entry->remote_port,
                    std::string(TcpStateText(TcpStateFromLinuxState(entry->linux_state)))});
  }
  return rows;
}

int CountConnections(const std::vector<ConnectionRow>& rows) {
  return static_cast<int>(std::count_if(rows.begin(), rows.end(), [](const ConnectionRow& row) {
    // Texts are compared, not numbers, so a row in an unknown state is counted as a connection.
    return row.state_text != kListeningStateText;
  }));
}

}  // namespace kovra::manager
