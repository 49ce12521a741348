// SPDX-License-Identifier: Apache-2.0
// The sockets on the listening address: the first, bound as any server
// binds, and one more for each further loop, sharing its address.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "addr.h"
#include "error.h"
#include "loop.h"
#include "socket.h"
#include "syscalls.h"

namespace udpproxy {

// The listening socket. An empty or unspecified host listens on an IPv6
// socket that takes IPv4 too, where the system has IPv6; such a socket has
// every local address, and keeps the one each datagram was sent to, so
// that its reply can leave from it.
Result<std::unique_ptr<UdpSocket>> listenUdp(const SysCalls& sys, const UdpAddr& laddr);

// Gives each of `loops` a socket of its own on the address `first` is bound
// to, so that each loop reads clients of its own and no one thread reads for
// all. Returns how many of the loops, from the first on, got one.
std::size_t shareListening(const SysCalls& sys, const UdpSocket& first, std::span<std::unique_ptr<Loop>> loops);

// The address a socket is bound to.
UdpAddr boundAddr(const UdpSocket& socket);

}  // namespace udpproxy
