// SPDX-License-Identifier: Apache-2.0
// Writing the PROXY protocol version 2 header of a datagram.
#include "proxyheader.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace udpproxy {
namespace {

constexpr std::array<unsigned char, 12> signature{0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d,
                                                  0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
constexpr unsigned char versionProxy = 0x21;  // version 2, the PROXY command
constexpr unsigned char udp4 = 0x12, udp6 = 0x22;

// One end, in network byte order: an IPv4 address (which a mapped IPv6 one
// is too), or an IPv6 one.
struct End {
  bool v4 = false;
  std::array<unsigned char, 16> addr{};  // the first 4 bytes for IPv4
  uint16_t port = 0;                     // as on the wire
};

bool endOf(const sockaddr* a, End& e) {
  if (a->sa_family == AF_INET) {
    const auto& in = *reinterpret_cast<const sockaddr_in*>(a);
    e.v4 = true;
    std::memcpy(e.addr.data(), &in.sin_addr, 4);
    e.port = in.sin_port;
    return true;
  }
  if (a->sa_family == AF_INET6) {
    const auto& in6 = *reinterpret_cast<const sockaddr_in6*>(a);
    e.port = in6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      e.v4 = true;
      std::memcpy(e.addr.data(), in6.sin6_addr.s6_addr + 12, 4);
    } else {
      std::memcpy(e.addr.data(), in6.sin6_addr.s6_addr, 16);
    }
    return true;
  }
  return false;
}

// An IPv4 end as IPv6, at its mapped address.
void widen(End& e) {
  if (!e.v4) return;
  std::array<unsigned char, 16> mapped{};
  mapped[10] = 0xff;
  mapped[11] = 0xff;
  std::copy_n(e.addr.begin(), 4, mapped.begin() + 12);
  e.addr = mapped;
  e.v4 = false;
}

}  // namespace

std::size_t proxyHeader(const sockaddr* client, const sockaddr* to, std::span<std::byte, maxProxyHeader> out) {
  End from, at;
  if (!endOf(client, from) || !endOf(to, at)) return 0;
  if (from.v4 != at.v4) {
    widen(from);
    widen(at);
  }
  const std::size_t addrSize = from.v4 ? 4 : 16;
  const auto block = static_cast<uint16_t>(2 * addrSize + 4);
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::copy(signature.begin(), signature.end(), p);
  p[12] = versionProxy;
  p[13] = from.v4 ? udp4 : udp6;
  p[14] = static_cast<unsigned char>(block >> 8);
  p[15] = static_cast<unsigned char>(block & 0xff);
  unsigned char* q = p + 16;
  q = std::copy_n(from.addr.begin(), addrSize, q);
  q = std::copy_n(at.addr.begin(), addrSize, q);
  std::memcpy(q, &from.port, 2);
  std::memcpy(q + 2, &at.port, 2);
  return 16 + block;
}

}  // namespace udpproxy
