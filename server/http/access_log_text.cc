#include "server/http/access_log_text.h"

#include <charconv>

namespace kovra {

namespace {

void AppendPrintable(std::string& line, std::string_view piece) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  size_t run_start = 0;
  for (size_t i = 0; i < piece.size(); ++i) {
    const auto byte = static_cast<unsigned char>(piece[i]);
    if (byte >= 0x20 && byte != 0x7F) continue;
    line.append(piece.data() + run_start, i - run_start);
    const char escaped[3] = {'%', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
    line.append(escaped, 3);
    run_start = i + 1;
  }
  line.append(piece.data() + run_start, piece.size() - run_start);
}

void AppendNumber(std::string& line, int number) {
  char digits[16];
  line.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

}  // namespace

std::string AccessLogText(std::string_view client_address, uint16_t client_port, std::string_view method,
                          std::string_view path, std::string_view query, int status, std::string_view reason) {
  std::string line;
  AppendAccessLogText(line, client_address, client_port, method, path, query, status, reason);
  return line;
}

void AppendAccessLogText(std::string& line, std::string_view client_address, uint16_t client_port,
                         std::string_view method, std::string_view path, std::string_view query, int status,
                         std::string_view reason) {
  line.reserve(line.size() + client_address.size() + method.size() + path.size() + query.size() + reason.size() +
               24);
  line.append(client_address);
  line.push_back(':');
  AppendNumber(line, client_port);
  line.push_back(' ');
  AppendPrintable(line, method);
  line.push_back(' ');
  AppendPrintable(line, path);
  if (!query.empty()) {
    line.push_back('?');
    AppendPrintable(line, query);
  }
  line.push_back(' ');
  AppendNumber(line, status);
  line.push_back(' ');
  AppendPrintable(line, reason);
}

}  // namespace kovra
