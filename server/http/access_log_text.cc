/*
 * Builds the access-log text in one pass. AccessLogText starts from an empty string and hands it
 * to AppendAccessLogText, which grows the buffer once for the worst case, writes the address,
 * port, method, path, optional query, status and reason through a raw cursor, then cuts the string
 * back to what was written, so text already in the buffer stays in front.
 */
#include "server/http/access_log_text.h"

#include <charconv>
#include <cstring>

namespace kovra {

std::string AccessLogText(std::string_view client_address, uint16_t client_port, std::string_view method,
                          std::string_view path, std::string_view query, int status, std::string_view reason) {
  std::string line;
  AppendAccessLogText(line, client_address, client_port, method, path, query, status, reason);
  return line;
}

void AppendAccessLogText(std::string& line, std::string_view client_address, uint16_t client_port,
                         std::string_view method, std::string_view path, std::string_view query, int status,
                         std::string_view reason) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  // Written through a cursor into room for the longest form (every byte escaped), then cut to size.
  const size_t start = line.size();
  // Sizing rule: method, path, query and reason count three bytes each, since an escaped byte
  // becomes "%XX". The address is copied raw. The 32 spare bytes hold the port (at most 5 digits),
  // the status (at most 11 characters), the colon, the "?" and the three spaces.
  line.resize(start + client_address.size() + 3 * (method.size() + path.size() + query.size() + reason.size()) + 32);
  char* at = line.data() + start;
  auto put = [&at](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  auto put_printable = [&at](std::string_view piece) {
    for (const char c : piece) {
      const auto byte = static_cast<unsigned char>(c);
      // Bytes 0x80 and above pass unchanged, so UTF-8 in a path stays readable. Only control bytes
      // are escaped: a newline 0x0A becomes "%0A".
      if (byte >= 0x20 && byte != 0x7F) {
        *at++ = c;
      } else {
        *at++ = '%';
        *at++ = kHexDigits[byte >> 4];
        *at++ = kHexDigits[byte & 0xF];
      }
    }
  };
  put(client_address);
  *at++ = ':';
  at = std::to_chars(at, at + 8, client_port).ptr;
  *at++ = ' ';
  put_printable(method);
  *at++ = ' ';
  put_printable(path);
  if (!query.empty()) {
    *at++ = '?';
    put_printable(query);
  }
  *at++ = ' ';
  at = std::to_chars(at, at + 12, status).ptr;
  *at++ = ' ';
  put_printable(reason);
  line.resize(static_cast<size_t>(at - line.data()));
}

}  // namespace kovra
