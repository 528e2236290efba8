// An IPv4 or IPv6 socket address as accept and getsockname give it, and its text form.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace kovra::platform {

struct SocketAddress {
  union {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
  } storage{};

  // The address as text ("192.0.2.1", "2001:db8::1"; an IPv4-mapped IPv6 address as IPv4) and the
  // port. False for a family other than IPv4 and IPv6.
  bool ToText(std::string& address, uint16_t& port) const;
};

// Parses a numeric IPv4 or IPv6 address (no names) with the port. False when it is neither.
bool ParseSocketAddress(const std::string& text, uint16_t port, SocketAddress& address, socklen_t& length);

}  // namespace kovra::platform
