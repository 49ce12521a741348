// SPDX-License-Identifier: Apache-2.0
// Where a client's datagram went, and the ends of a flow.
#include "endpoint.h"

#include <algorithm>
#include <cstring>

namespace udpproxy {

bool clientSentTo(const UdpAddr& laddr, uint16_t port, const LocalAddr& local, ClientAddr& out) {
  out = {};
  if (!laddr.isUnspecified()) {
    std::memcpy(&out, &laddr.storage, std::min<std::size_t>(laddr.length, sizeof out));
  } else if (local.family == AF_INET) {
    out.in4.sin_family = AF_INET;
    out.in4.sin_addr = local.v4.ipi_spec_dst;
  } else if (local.family == AF_INET6 && !IN6_IS_ADDR_UNSPECIFIED(&local.v6.ipi6_addr)) {
    out.in6.sin6_family = AF_INET6;
    out.in6.sin6_addr = local.v6.ipi6_addr;
  } else {
    return false;
  }
  if (out.sa.sa_family == AF_INET) out.in4.sin_port = htons(port);
  if (out.sa.sa_family == AF_INET6) out.in6.sin6_port = htons(port);
  return true;
}

bool flowEndOf(const sockaddr* sa, uint32_t (&addr)[4], uint16_t& port, uint32_t& family) {
  std::memset(addr, 0, sizeof addr);
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    addr[0] = in->sin_addr.s_addr;
    port = in->sin_port;
    family = 4;
    return true;
  }
  if (sa->sa_family != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  port = in6->sin6_port;
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    std::memcpy(&addr[0], &in6->sin6_addr.s6_addr[12], 4);
    family = 4;
    return true;
  }
  if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) || IN6_IS_ADDR_MULTICAST(&in6->sin6_addr)) return false;
  std::memcpy(addr, &in6->sin6_addr, 16);
  family = 6;
  return true;
}

}  // namespace udpproxy
