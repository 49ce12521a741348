// SPDX-License-Identifier: Apache-2.0
// Telling the relay's own addresses from its clients'.
#include "selfloop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace udpproxy {
namespace {

// An IP address, an IPv4-mapped one as plain IPv4.
struct Ip {
  int family = 0;
  // An IPv4 address fills the first four bytes and the other twelve stay zero, so the defaulted
  // comparison may cover the whole array.
  std::array<unsigned char, 16> bytes{};
  bool operator==(const Ip&) const = default;
};

Ip v4(const in_addr& a) {
  Ip ip{AF_INET};
  std::memcpy(ip.bytes.data(), &a, sizeof a);
  return ip;
}

Ip v6(const in6_addr& a) {
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr four;
    std::memcpy(&four, &a.s6_addr[12], sizeof four);
    return v4(four);
  }
  Ip ip{AF_INET6};
  std::memcpy(ip.bytes.data(), &a, sizeof a);
  return ip;
}

// Anything but AF_INET is read as a sockaddr_in6, so callers must pass one of these two families.
Ip ipOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return v4(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  return v6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
}

uint16_t portOf(const sockaddr* sa) {
  return ntohs(sa->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(sa)->sin_port
                                        : reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
}

bool unspecified(const Ip& ip) { return ip.bytes == std::array<unsigned char, 16>{}; }

bool loopback(const Ip& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  in6_addr a;
  std::memcpy(&a, ip.bytes.data(), sizeof a);
  return IN6_IS_ADDR_LOOPBACK(&a);
}

// Whether the machine has the address: only then may a socket be bound to
// it.
bool local(const Ip& ip) {
  if (unspecified(ip) || loopback(ip)) return true;
  // The port stays zero, so the system picks a free one and the bind below cannot collide with a
  // port already in use.
  sockaddr_storage ss{};
  socklen_t length;
  if (ip.family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, ip.bytes.data(), sizeof in.sin_addr);
    length = sizeof in;
  } else {
    auto& in = reinterpret_cast<sockaddr_in6&>(ss);
    in.sin6_family = AF_INET6;
    std::memcpy(&in.sin6_addr, ip.bytes.data(), sizeof in.sin6_addr);
    length = sizeof in;
  }
  const int fd = ::socket(ip.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // With no socket to probe with, the address counts as not local.
  if (fd < 0) return false;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&ss), length) == 0;
  ::close(fd);
  return bound;
}

// Where a datagram sent to `a` arrives: no address is the machine's own
// loopback.
Ip destinationOf(const sockaddr* a) {
  const Ip ip = ipOf(a);
  if (!unspecified(ip)) return ip;
  return ip.family == AF_INET ? v4(in_addr{htonl(INADDR_LOOPBACK)}) : v6(in6addr_loopback);
}

}  // namespace

bool reachesItself(const UdpAddr& laddr, uint16_t port, const UdpAddr& raddr) {
  // Ports are compared first, so a target on another port never costs the probe in local().
  if (raddr.port() != port) return false;
  const Ip target = destinationOf(raddr.sa());
  if (laddr.isUnspecified()) return local(target);
  return target == ipOf(laddr.sa());
}

bool fromListener(const UdpAddr& laddr, uint16_t port, const sockaddr* source, const LocalAddr& to) {
  if (portOf(source) != port) return false;
  const Ip ip = ipOf(source);
  if (!laddr.isUnspecified()) return ip == ipOf(laddr.sa());
  // A source equal to the local address the datagram was sent to is settled here, without opening
  // a socket in local().
  if (to.family == AF_INET && ip == v4(to.v4.ipi_spec_dst)) return true;
  if (to.family == AF_INET6 && ip == v6(to.v6.ipi6_addr)) return true;
  return local(ip);
}

bool fromTarget(const UdpAddr& raddr, const sockaddr* source) {
  return portOf(source) == raddr.port() && ipOf(source) == destinationOf(raddr.sa());
}

}  // namespace udpproxy
