// SPDX-License-Identifier: Apache-2.0
// The two ends of a reply: the client's address, and the local address that
// the client sent its datagram to, which the reply must leave from.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <bit>

namespace udpproxy {

// IPv4 or IPv6, the families the relay listens on, in less room than a
// sockaddr_storage takes.
union ClientAddr {
  sockaddr sa;
  sockaddr_in in4;
  sockaddr_in6 in6;
};

// The destination of a datagram received on a socket that takes several
// local addresses (a wildcard listen). A socket bound to one address needs
// none: `family` is then 0. Compared byte for byte, so every byte is set.
struct LocalAddr {
  int family;  // AF_INET or AF_INET6: which of the two it holds, or 0 for none
  union {
    in_pktinfo v4;
    in6_pktinfo v6;
  };
  // Left unset when made plainly, so that a batch of them costs nothing
  // until filled; LocalAddr{} is none, every byte zero.
  LocalAddr() = default;

  // Byte for byte: every one made from LocalAddr{} has its unused bytes zero.
  friend bool operator==(const LocalAddr& a, const LocalAddr& b) {
    using Bytes = std::array<unsigned char, sizeof(LocalAddr)>;
    return std::bit_cast<Bytes>(a) == std::bit_cast<Bytes>(b);
  }
};

}  // namespace udpproxy
