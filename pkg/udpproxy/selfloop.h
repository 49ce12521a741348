// SPDX-License-Identifier: Apache-2.0
// Datagrams that would go round through the relay itself: a target that is
// the relay's own listening address, and datagrams that come from it or
// from the target.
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

// Whether a datagram from `source` comes from the target's own address
// (`raddr`): its client would be the target, and a target that echoes what
// it gets would answer each reply to the listening address again.
bool fromTarget(const UdpAddr& raddr, const sockaddr* source);

}  // namespace udpproxy
