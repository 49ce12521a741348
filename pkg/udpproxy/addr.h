// SPDX-License-Identifier: Apache-2.0
// UDP addresses: parsing and resolving the host:port texts of the
// configuration, and the text form that names a client in the session table.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace udpproxy {

struct UdpAddr {
  sockaddr_storage storage{};  // AF_INET or AF_INET6, port included
  socklen_t length = 0;
  // False when the text had an empty host: every local address to listen
  // on, the local machine (0.0.0.0) to send to.
  bool hasIp = false;
  std::string zone;  // the IPv6 zone as written, for the text form

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  uint16_t port() const;
  // No IP, 0.0.0.0 or ::.
  bool isUnspecified() const;
  // "1.2.3.4:53", "[::1]:53", "[fe80::1%eth0]:53", or ":53" without an IP.
  std::string String() const;
};

// An address text taken apart: `addr` is set when the host is empty or an
// IP literal, and left for the resolver when it is a name.
struct ParsedAddr {
  std::string_view host;  // within the text parsed
  uint16_t port = 0;
  std::optional<UdpAddr> addr;
};
Result<ParsedAddr> parseUdpAddr(std::string_view text);

// Resolves "host:port" as the system's resolver would for a UDP address.
// The host may be empty, an IPv4 literal, a bracketed IPv6 literal with an
// optional zone (an interface's name or number: a name that no interface
// has is refused), or a name; the port a decimal number or a service name.
Result<UdpAddr> resolveUdpAddr(std::string_view text);

// Room for the longest text form of a socket address.
inline constexpr std::size_t maxAddrText = 72;
using AddrText = std::span<char, maxAddrText>;

// Writes the text form of a received socket address into buf and returns it.
// An IPv4-mapped IPv6 address is written as plain IPv4, so a client has one
// key whichever family of socket it reached. A zone is written as its
// interface index, which needs no system call.
std::string_view formatAddr(const sockaddr* sa, AddrText buf);

// The same address and port, and on IPv6 the same zone, of two IPv4 or
// IPv6 socket addresses.
bool sameAddress(const sockaddr* a, const sockaddr* b);
inline bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  return sameAddress(reinterpret_cast<const sockaddr*>(&a), reinterpret_cast<const sockaddr*>(&b));
}

// The text form of a socket address, as an owned string.
std::string addrString(const sockaddr* sa);

}  // namespace udpproxy
