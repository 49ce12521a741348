// SPDX-License-Identifier: Apache-2.0
// The two ends of a reply: the client's address, and the local address that
// the client sent its datagram to, which the reply must leave from.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <bit>
#include <cstdint>

#include "addr.h"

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

// Where a client sent a datagram to, address and port, into `out`: the
// listening address `laddr` where it is one, bound to `port`; else the
// datagram's own destination `local`. False where that says nothing of it
// (no destination kept, or an IPv6 group's, which is no address).
bool clientSentTo(const UdpAddr& laddr, uint16_t port, const LocalAddr& local, ClientAddr& out);

// One end of a flow from a socket address, into `addr`, `port` and
// `family` as a route is asked for (route.h): an IPv4-mapped IPv6 address
// as the IPv4 one it is on the wire. False for another family, and for an
// IPv6 link-local or group address, which means something only with its
// interface.
bool flowEndOf(const sockaddr* sa, uint32_t (&addr)[4], uint16_t& port, uint32_t& family);

}  // namespace udpproxy
