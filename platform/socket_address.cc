/*
 * Converts between SocketAddress and its numeric text with a port. ToText writes IPv4 and
 * IPv4-mapped IPv6 addresses through AppendIpv4, and other IPv6 ones through inet_ntop.
 * ParseSocketAddress tries IPv4 before IPv6 and reports the length the socket calls need.
 */
#include "platform/socket_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace kovra::platform {
namespace {

// Dotted quad without the C library's formatted printing: this runs for every access-log line.
void AppendIpv4(std::string& out, const unsigned char* bytes) {
  // Sixteen bytes fit the longest quad, which is 15 characters; no terminator is written, since
  // assign takes the range.
  char text[16];
  char* at = text;
  for (int i = 0; i < 4; ++i) {
    unsigned value = bytes[i];
    // Leading zeros are left out: 7 writes one digit and 42 two, while 205 writes 2, then 205 / 10
    // % 10 = 0, then 5.
    if (value >= 100) *at++ = static_cast<char>('0' + value / 100);
    if (value >= 10) *at++ = static_cast<char>('0' + value / 10 % 10);
    *at++ = static_cast<char>('0' + value % 10);
    if (i < 3) *at++ = '.';
  }
  // assign replaces whatever out held before.
  out.assign(text, at);
}

}  // namespace

bool SocketAddress::ToText(std::string& address, uint16_t& port) const {
  if (storage.any.sa_family == AF_INET) {
    AppendIpv4(address, reinterpret_cast<const unsigned char*>(&storage.v4.sin_addr));
    port = ntohs(storage.v4.sin_port);
    return true;
  }
  if (storage.any.sa_family != AF_INET6) return false;
  port = ntohs(storage.v6.sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&storage.v6.sin6_addr)) {
    // Bytes 12 to 15 of ::ffff:a.b.c.d are the IPv4 address, so the mapped form reads as plain
    // IPv4.
    AppendIpv4(address, reinterpret_cast<const unsigned char*>(&storage.v6.sin6_addr) + 12);
    return true;
  }
  char text[INET6_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET6, &storage.v6.sin6_addr, text, sizeof text)) return false;
  address = text;
  return true;
}

bool ParseSocketAddress(const std::string& text, uint16_t port, SocketAddress& address, socklen_t& length) {
  // Cleared first so the fields not set here (sin_zero, the IPv6 flow info and scope id) are zero.
  address = SocketAddress{};
  if (::inet_pton(AF_INET, text.c_str(), &address.storage.v4.sin_addr) == 1) {
    address.storage.v4.sin_family = AF_INET;
    address.storage.v4.sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &address.storage.v6.sin6_addr) == 1) {
    address.storage.v6.sin6_family = AF_INET6;
    address.storage.v6.sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace kovra::platform
