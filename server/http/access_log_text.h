// The text of an access-log line after its time stamp and " - - ":
// "addr:port method path[?query] status reason". The caller appends it with AppendStampedLine.
// Entry point: AccessLogText.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovra {

// path and query as received (not decoded); "?" and the query only when the query is not empty.
// Control bytes (below 0x20, and 0x7F) in method, path, query and reason are written as "%XX" so
// that no request can break or forge a line.
std::string AccessLogText(std::string_view client_address, uint16_t client_port, std::string_view method,
                          std::string_view path, std::string_view query, int status, std::string_view reason);
// The same text appended to line (a buffer the caller reuses from line to line).
void AppendAccessLogText(std::string& line, std::string_view client_address, uint16_t client_port,
                         std::string_view method, std::string_view path, std::string_view query, int status,
                         std::string_view reason);

}  // namespace kovra
