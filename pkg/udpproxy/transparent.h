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

// Binds `fd`, a new socket of `family` (the target's), to the client
// `client`, a peer of the listening socket, which may be an IPv4 address
// mapped into IPv6, whose datagram came in on interface `arrivedOn` (0:
// not known). 0 or an errno: EAFNOSUPPORT for a client of the other
// family, EADDRNOTAVAIL for one from port 0, EADDRINUSE where its address
// and port are bound on the host already, errOwnAddress for an address of
// the host's, errOtherInterface where the host's route to it leaves by
// another interface, errNoUnicastRoute where there is no unicast route to
// it, or why `routes`, which tells, could not be asked (never a shortage).
int bindAsClient(int fd, int family, const sockaddr* client, socklen_t clientLength, int arrivedOn, Routes& routes);

// Whether a socket's own address `bound` is the client's.
bool boundAsClient(const ClientAddr& bound, const sockaddr* client);

// Whether a socket handed in by an earlier process, bound to `bound`, sends
// as its client `client` does: in transparent mode it must, or the target
// would be told the relay's address for it; otherwise it must not.
bool sendsAs(int fd, const ClientAddr& bound, const sockaddr* client, bool transparent);

}  // namespace udpproxy
