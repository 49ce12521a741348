// SPDX-License-Identifier: Apache-2.0
// The PROXY protocol version 2 header that tells a target which client a
// datagram is from and where that client sent it.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <span>

namespace udpproxy {

// The longest header written: 16 bytes, and two IPv6 addresses and ports.
inline constexpr std::size_t maxProxyHeader = 16 + 36;

// Writes into `out` the header of a datagram from `client` to `to`, the
// address and port the client sent it to (each a sockaddr_in or
// sockaddr_in6), and returns its length: 28 for IPv4, 52 for IPv6. An
// IPv4 client of a dual-stack socket, at a mapped address, is told as
// IPv4; where only one end is IPv4, both are told as IPv6. Returns 0 for
// an address of another family.
std::size_t proxyHeader(const sockaddr* client, const sockaddr* to, std::span<std::byte, maxProxyHeader> out);

}  // namespace udpproxy
