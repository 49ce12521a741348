// SPDX-License-Identifier: Apache-2.0
// Sorting out the sockets an earlier process of the relay handed in.
#include "takeback.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace udpproxy {
namespace {

int option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

// A UDP socket of IPv4 or IPv6, as the relay makes them.
bool udpSocket(int fd) {
  const int domain = option(fd, SOL_SOCKET, SO_DOMAIN);
  return option(fd, SOL_SOCKET, SO_TYPE) == SOCK_DGRAM && (domain == AF_INET || domain == AF_INET6) &&
         option(fd, SOL_SOCKET, SO_PROTOCOL) == IPPROTO_UDP;
}

// The same address and port, and on IPv6 the same zone.
bool sameAddr(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
         std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

std::optional<sockaddr_storage> localOf(int fd) {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return std::nullopt;
  return a;
}

std::optional<sockaddr_storage> peerOf(int fd) {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return std::nullopt;
  return a;
}

uint16_t portOf(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                      : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

// Whether an unconnected socket bound to `bound` is what this process would
// bind for `laddr`: on a wildcard listen, every address of IPv6 taking IPv4
// too (or of IPv4, where the system has no IPv6); any port where the system
// chose it.
bool listensAt(int fd, const sockaddr_storage& bound, const UdpAddr& laddr) {
  if (laddr.port() != 0 && portOf(bound) != laddr.port()) return false;
  if (laddr.isUnspecified()) {
    if (bound.ss_family == AF_INET)
      return reinterpret_cast<const sockaddr_in&>(bound).sin_addr.s_addr == htonl(INADDR_ANY);
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(bound).sin6_addr) &&
           option(fd, IPPROTO_IPV6, IPV6_V6ONLY) == 0;
  }
  sockaddr_storage want = laddr.storage;
  if (want.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in&>(want).sin_port = reinterpret_cast<const sockaddr_in&>(bound).sin_port;
  else
    reinterpret_cast<sockaddr_in6&>(want).sin6_port = reinterpret_cast<const sockaddr_in6&>(bound).sin6_port;
  return sameAddr(bound, want);
}

// Where a socket of this process connected to `raddr` is connected: the
// system's reading of the address (the local machine for 0.0.0.0, say).
std::optional<sockaddr_storage> targetPeer(const UdpAddr& raddr) {
  const int fd = ::socket(raddr.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<sockaddr_storage> peer;
  if (::connect(fd, raddr.sa(), raddr.length) == 0) peer = peerOf(fd);
  ::close(fd);
  return peer;
}

// As every socket of the relay is: non-blocking, and not passed on to a
// program it might run.
bool own(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

int64_t quietSinceTime(const SessionName& s) { return static_cast<int64_t>(s.quietSince) * 1'000'000'000; }

unsigned TakenBack::loopOf(unsigned oldIndex, unsigned loops) const {
  for (std::size_t i = 0; i < listeners.size(); ++i)
    if (listeners[i].oldIndex == oldIndex) return static_cast<unsigned>(i);
  return loops == 0 ? 0 : oldIndex % loops;
}

TakenBack takeBack(std::vector<Inherited> inherited, const UdpAddr& laddr, const UdpAddr& raddr, unsigned loops,
                   int64_t now, std::chrono::nanoseconds idleLimit) {
  TakenBack taken;
  std::optional<sockaddr_storage> target;
  bool targetAsked = false;
  std::optional<sockaddr_storage> listening;  // where the first listener kept is bound
  auto close = [&taken](Inherited& in) {
    ::close(in.fd);
    ++taken.closed;
    taken.forget.push_back(std::move(in.name));
  };
  // Listeners first, in the order of their old indices, so that the first
  // kept is the one whose address the others must share.
  struct Named {
    Inherited* in;
    StoreName name;
  };
  std::vector<Named> named;
  named.reserve(inherited.size());
  for (auto& in : inherited) named.push_back({&in, parseStoreName(in.name)});
  std::stable_sort(named.begin(), named.end(), [](const Named& a, const Named& b) {
    const auto* x = std::get_if<ListenerName>(&a.name);
    const auto* y = std::get_if<ListenerName>(&b.name);
    if (!x || !y) return x != nullptr && y == nullptr;
    return x->index < y->index;
  });
  for (auto& [inPointer, name] : named) {
    Inherited& in = *inPointer;
    if (!udpSocket(in.fd) || !own(in.fd)) {
      close(in);
      continue;
    }
    if (const auto* l = std::get_if<ListenerName>(&name)) {
      const auto bound = localOf(in.fd);
      const bool duplicate = !taken.listeners.empty() && taken.listeners.back().oldIndex == l->index;
      if (!bound || peerOf(in.fd) || duplicate || l->index >= loops || !listensAt(in.fd, *bound, laddr) ||
          (listening && !sameAddr(*bound, *listening))) {
        close(in);
        continue;
      }
      if (!listening) listening = bound;
      taken.listeners.push_back({in.fd, l->index});
      continue;
    }
    const auto* s = std::get_if<SessionName>(&name);
    if (!targetAsked && s) {
      target = targetPeer(raddr);
      targetAsked = true;
    }
    const auto peer = s ? peerOf(in.fd) : std::nullopt;
    // Exactly the limit is not yet idle.
    if (!s || !peer || !target || !sameAddr(*peer, *target) ||
        now - quietSinceTime(*s) > static_cast<int64_t>(idleLimit.count())) {
      close(in);
      continue;
    }
    taken.sessions.push_back({in.fd, *s});
    taken.forget.push_back(std::move(in.name));
  }
  std::sort(taken.forget.begin(), taken.forget.end());
  taken.forget.erase(std::unique(taken.forget.begin(), taken.forget.end()), taken.forget.end());
  return taken;
}

}  // namespace udpproxy
