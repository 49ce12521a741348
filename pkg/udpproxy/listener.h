// SPDX-License-Identifier: Apache-2.0
// The sockets on the listening address: the first, bound as any server
// binds, and one more for each further loop, sharing its address.
#pragma once

#include <cstdint>
#include <expected>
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

// A new socket on the address a listening socket of an earlier process is
// bound to, its port included, in its SO_REUSEPORT group: made by this
// process, so that the filters of this process's cgroup apply to it.
// Returns it or errno (EADDRINUSE where the stored one's owner differs).
std::expected<std::unique_ptr<UdpSocket>, int> listenBeside(const SysCalls& sys, const UdpSocket& stored);

// Takes a listening socket out of its group's selection, keeping what it
// holds: the system sends it no more clients. Returns 0 or errno.
int leaveSelection(const UdpSocket& stored);

// The address a socket is bound to.
UdpAddr boundAddr(const UdpSocket& socket);

// Has a listening socket of `family` tell, with each datagram, where it was
// sent to and the interface it came in on (IP_PKTINFO, IPV6_RECVPKTINFO).
// 0 or errno.
int keepDestinations(int fd, int family);

}  // namespace udpproxy
