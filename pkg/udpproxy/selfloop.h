// SPDX-License-Identifier: Apache-2.0
// Datagrams that would go round through the relay itself: a target that is
// the relay's own listening address, and datagrams that come from it.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "addr.h"
#include "endpoint.h"

namespace udpproxy {

// Whether what is sent to `raddr` reaches the relay listening at `laddr`,
// bound to `port`.
bool reachesItself(const UdpAddr& laddr, uint16_t port, const UdpAddr& raddr);

// Whether a datagram from `source`, sent to `to`, comes from the relay's
// listening address (`laddr`, bound to `port`): one that is spoofed, or sent
// back by a target that answers its own replies.
bool fromListener(const UdpAddr& laddr, uint16_t port, const sockaddr* source, const LocalAddr& to);

}  // namespace udpproxy
