// SPDX-License-Identifier: Apache-2.0
// Upstream sockets that send as their client: bound to the client's own
// address and port, so that an unmodified target sees who it is.
#pragma once

#include <sys/socket.h>

#include "endpoint.h"
#include "error.h"

namespace udpproxy {

class Routes;

// Whether this process may bind sockets of `family` to addresses that are
// not its host's (IP_TRANSPARENT, IPV6_TRANSPARENT: CAP_NET_RAW or
// CAP_NET_ADMIN), and
// ask the host's routes whether an address is its own (a netlink socket).
// The errno it was refused with, 0 for neither, and which of the two.
struct SendsAsClients {
  int error = 0;
  bool routes = false;  // the netlink socket was refused
};
SendsAsClients sendsAsClients(int family);

// A client's datagram, as the relay judges whether it may send as its
// client: who sent it, a peer of the listening socket (an IPv4 client of a
// dual-stack one at its mapped address), where it went, address and port
// (null where not known), and the interface it came in on (0: not told).
struct Arrival {
  const sockaddr* client = nullptr;
  socklen_t clientLength = 0;
  const ClientAddr* sentTo = nullptr;
  int ifindex = 0;
};

// 0 where a socket of `family` (the target's) may send as the datagram's
// client, asked of the host's routes (`routes`) as its reply would be
// routed, from where the datagram went: a unicast address the host does
// not own, whose route leaves by the interface the datagram came in on,
// which a forger elsewhere cannot choose. Else why not: EAFNOSUPPORT for a
// client of the other family, EADDRNOTAVAIL for one from port 0,
// errNoArrival where the interface is not known, errOwnAddress,
// errOtherInterface, errNoUnicastRoute (no route, or not a unicast one; an
// IPv6 link-local client, whose routes are one interface's), or why the
// routes could not be asked (never a shortage).
int judgeArrival(int family, const Arrival& arrival, Routes& routes);

// Binds `fd`, a new socket of `family`, to the client of `arrival`, judged
// first. 0 or an errno: those of judgeArrival, and EADDRINUSE where its
// address and port are bound on the host already.
int bindAsClient(int fd, int family, const Arrival& arrival, Routes& routes);

// Whether a socket's own address `bound` is the client's.
bool boundAsClient(const ClientAddr& bound, const sockaddr* client);

// Whether a socket handed in by an earlier process, bound to `bound`, sends
// as its client `client` does: in transparent mode it must, or the target
// would be told the relay's address for it; otherwise it must not.
bool sendsAs(int fd, const ClientAddr& bound, const sockaddr* client, bool transparent);

}  // namespace udpproxy
