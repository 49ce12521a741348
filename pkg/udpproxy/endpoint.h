// SPDX-License-Identifier: Apache-2.0
// The two ends of a reply: the client's address, and the local address that
// the client sent its datagram to, which the reply must leave from.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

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
// none: `level` is then 0. Compared byte for byte, so every byte is set.
struct LocalAddr {
  int level;  // IPPROTO_IP or IPPROTO_IPV6: the control message it came in
  union {
    in_pktinfo v4;
    in6_pktinfo v6;
  };
  // Left unset when made plainly, so that a batch of them costs nothing
  // until filled; LocalAddr{} is none (level 0), every byte zero.
  LocalAddr() = default;
};

}  // namespace udpproxy
