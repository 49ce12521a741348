// SPDX-License-Identifier: Apache-2.0
// Opening and sharing the listening address.
#include "listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <thread>

namespace udpproxy {
namespace {

// Binds of an address in use, 10 ms apart, before its failure is told.
constexpr int bindTries = 100;

// Asks for the destination of every datagram, on a socket of every local
// address. An IPv6 socket reports it for IPv4 clients too, and with
// IP_PKTINFO as well the address the system would answer an IPv4 broadcast
// from.
}  // namespace

int keepDestinations(int fd, int family) {
  const int on = 1;
  if (family != AF_INET6) return ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0 ? 0 : errno;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0) return errno;
  (void)::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  return 0;
}

namespace {

bool wildcard(const sockaddr_storage& bound) {
  if (bound.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(bound).sin_addr.s_addr == htonl(INADDR_ANY);
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(bound).sin6_addr);
}

// A socket that joins the sockets bound to `bound` through SO_REUSEPORT,
// taking IPv4 where they do (`v6only` 0); set up as listenUdp sets up its
// socket. Returns the descriptor or errno.
std::expected<int, int> joinAt(const SysCalls& sys, const sockaddr_storage& bound, socklen_t length, int v6only) {
  const int family = bound.ss_family;
  auto fd = openUdpSocket(sys, family);
  if (!fd) return fd;
  const int on = 1;
  int e = 0;
  if ((family == AF_INET6 && ::setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) ||
      ::setsockopt(*fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    e = errno;
  else if (wildcard(bound))
    e = keepDestinations(*fd, family);
  if (e == 0) {
    sizeBuffers(*fd, listeningBuffers);
    if (::bind(*fd, reinterpret_cast<const sockaddr*>(&bound), length) != 0) e = errno;
  }
  if (e != 0) {
    ::close(*fd);
    return std::unexpected(e);
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<UdpSocket>> listenUdp(const SysCalls& sys, const UdpAddr& laddr) {
  auto listenError = [&laddr](int code) { return std::unexpected(socketError("listen", laddr.String(), code)); };
  UdpAddr bindAddr = laddr;
  auto fd = std::expected<int, int>(std::unexpected(EAFNOSUPPORT));
  if (laddr.isUnspecified()) {
    fd = openUdpSocket(sys, AF_INET6);
    const int off = 0;
    if (fd && ::setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      ::close(*fd);
      fd = std::unexpected(errno);
    }
    if (fd) {
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      any.sin6_addr = in6addr_any;
      any.sin6_port = htons(laddr.port());
      std::memcpy(&bindAddr.storage, &any, sizeof any);
      bindAddr.length = sizeof any;
    }
  }
  if (!fd) {
    bindAddr = laddr;
    fd = openUdpSocket(sys, laddr.family());
    if (!fd) return listenError(fd.error());
  }
  std::unique_ptr<UdpSocket> conn(new (std::nothrow) UdpSocket(*fd));
  if (!conn) {
    ::close(*fd);
    return listenError(ENOMEM);
  }
  sizeBuffers(*fd, listeningBuffers);
  if (laddr.isUnspecified())
    if (const int e = keepDestinations(*fd, bindAddr.family()); e != 0) return listenError(e);
  // An address still held is tried again for a moment: the sockets of a
  // process that has just ended may outlive it while the kernel ends its
  // io_uring rings' requests. One held by another is refused after it.
  for (int tries = 0; ::bind(*fd, bindAddr.sa(), bindAddr.length) != 0; ++tries) {
    if (errno != EADDRINUSE || tries == bindTries) return listenError(errno);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return conn;
}

std::size_t shareListening(const SysCalls& sys, const UdpSocket& first, std::span<std::unique_ptr<Loop>> loops) {
  // The first socket was bound without SO_REUSEPORT, so an address that
  // anyone else holds failed as it always has; marking it now lets these
  // join it, and the system then keeps each client on one of them.
  std::size_t shared = 0;
  const int on = 1;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (loops.empty() || ::setsockopt(first.fd(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::getsockname(first.fd(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return shared;
  const int family = bound.ss_family;
  // An IPv6 socket joins only sockets that take IPv4 as this one does.
  int v6only = 0;
  socklen_t optLength = sizeof v6only;
  if (family == AF_INET6 && ::getsockopt(first.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &optLength) != 0)
    return shared;
  for (auto& loop : loops) {
    auto fd = joinAt(sys, bound, length, v6only);
    if (!fd) break;
    std::unique_ptr<UdpSocket> conn(new (std::nothrow) UdpSocket(*fd));
    if (!conn) {
      ::close(*fd);
      break;
    }
    loop->sharedConn = std::move(conn);
    ++shared;
  }
  return shared;
}

std::expected<std::unique_ptr<UdpSocket>, int> listenBeside(const SysCalls& sys, const UdpSocket& stored) {
  // The stored socket may have been bound alone (a relay of one loop):
  // marked now, it lets the new one join it, as shareListening does.
  const int on = 1;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  int v6only = 0;
  socklen_t optLength = sizeof v6only;
  if (::setsockopt(stored.fd(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::getsockname(stored.fd(), reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
      (bound.ss_family == AF_INET6 && ::getsockopt(stored.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &optLength) != 0))
    return std::unexpected(errno);
  auto fd = joinAt(sys, bound, length, v6only);
  if (!fd) return std::unexpected(fd.error());
  std::unique_ptr<UdpSocket> conn(new (std::nothrow) UdpSocket(*fd));
  if (!conn) {
    ::close(*fd);
    return std::unexpected(ENOMEM);
  }
  return conn;
}

int leaveSelection(const UdpSocket& stored) {
  // The system gives a client's datagram to an unconnected socket of the
  // address's group, never to a connected one, and a connect keeps what
  // the socket holds. Its own address sends nothing to it: every socket
  // there is this relay's, and a datagram from it would be dropped anyway.
  sockaddr_storage self{};
  socklen_t length = sizeof self;
  if (::getsockname(stored.fd(), reinterpret_cast<sockaddr*>(&self), &length) != 0) return errno;
  if (self.ss_family == AF_INET) {
    auto& in4 = reinterpret_cast<sockaddr_in&>(self);
    if (in4.sin_addr.s_addr == htonl(INADDR_ANY)) in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (auto& in6 = reinterpret_cast<sockaddr_in6&>(self); IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr)) {
    in6.sin6_addr = in6addr_loopback;
  }
  return ::connect(stored.fd(), reinterpret_cast<const sockaddr*>(&self), length) == 0 ? 0 : errno;
}

UdpAddr boundAddr(const UdpSocket& socket) {
  UdpAddr bound;
  socklen_t length = sizeof bound.storage;
  ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound.storage), &length);
  bound.length = length;
  bound.hasIp = true;
  return bound;
}

}  // namespace udpproxy
