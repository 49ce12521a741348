// SPDX-License-Identifier: Apache-2.0
// Sorting out the sockets an earlier process of the relay left.
#include "takeback.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "log.h"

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

bool boundOf(int fd, sockaddr_storage& a) {
  a = {};
  socklen_t length = sizeof a;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0;
}

bool peerOf(int fd, sockaddr_storage& a) {
  a = {};
  socklen_t length = sizeof a;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0;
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
  return sameAddress(bound, want);
}

// Where a socket of this process connected to `raddr` is connected: the
// system's reading of the address (the local machine for 0.0.0.0, say).
bool targetPeer(const UdpAddr& raddr, sockaddr_storage& peer) {
  const int fd = ::socket(raddr.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, raddr.sa(), raddr.length) == 0 && peerOf(fd, peer);
  ::close(fd);
  return connected;
}

// As every socket of the relay is: non-blocking, and not passed on to a
// program it might run.
bool own(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// A session's socket, which came with FD_CLOEXEC set, as the relay makes
// them: one system call fewer a socket, of some ten thousand.
bool ownSession(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ((flags & O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

}  // namespace

bool TakenBack::serves(const HandedSession& s) const {
  // Connected to the target says it is of IPv4 or IPv6.
  sockaddr_storage peer;
  return hasTarget && option(s.fd, SOL_SOCKET, SO_TYPE) == SOCK_DGRAM &&
         option(s.fd, SOL_SOCKET, SO_PROTOCOL) == IPPROTO_UDP && peerOf(s.fd, peer) && sameAddress(peer, target) &&
         now - s.record.lastActive <= idleLimit && ownSession(s.fd);
}

unsigned TakenBack::loopOf(unsigned oldIndex, unsigned loops) const {
  for (std::size_t i = 0; i < listeners.size(); ++i)
    if (listeners[i].oldIndex == oldIndex) return static_cast<unsigned>(i);
  return loops == 0 ? 0 : oldIndex % loops;
}

namespace {

// The sorting of one batch of sockets handed in.
class Sorter {
 public:
  Sorter(const UdpAddr& laddr, unsigned loops) : laddr_(laddr), loops_(loops) {}

  void listener(const HandedIn::Listener& l, TakenBack& taken) {
    if (!(udpSocket(l.fd) && own(l.fd) && listener(l.fd, l.index, taken))) closeOne(l.fd, taken);
  }

  static void closeOne(int fd, TakenBack& taken) {
    ::close(fd);
    ++taken.closed;
  }

 private:
  // An unconnected socket bound where this process listens, and where the
  // listening sockets kept before it are bound, under an index not yet had.
  bool listener(int fd, unsigned index, TakenBack& taken) {
    sockaddr_storage bound, peer;
    if (index >= loops_ || !boundOf(fd, bound) || peerOf(fd, peer) || !listensAt(fd, bound, laddr_)) return false;
    if (!taken.listeners.empty() && (taken.listeners.back().oldIndex == index || !sameAddress(bound, listening_)))
      return false;
    if (taken.listeners.empty()) listening_ = bound;
    taken.listeners.push_back({fd, index});  // reserved
    return true;
  }

  const UdpAddr& laddr_;
  unsigned loops_;
  sockaddr_storage listening_{};  // where the first listening socket kept is bound
};

// One line for each kind of fault the sessions' queue had.
void tellFaults(const ReceivedSessions& received) {
  for (unsigned f = 0; f < handOffFaults; ++f) {
    if (!received.has(static_cast<HandOffFault>(f))) continue;
    const auto why = describe(static_cast<HandOffFault>(f));
    char line[192];
    if (received.sessions.empty())
      std::snprintf(line, sizeof line, "taking back sessions: %.*s; starting without them",
                    static_cast<int>(why.size()), why.data());
    else
      std::snprintf(line, sizeof line, "taking back sessions: %.*s; starting with the other %zu",
                    static_cast<int>(why.size()), why.data(), received.sessions.size());
    logLine(line);
  }
}

}  // namespace

TakenBack takeBack(HandedIn handedIn, const UdpAddr& laddr, const UdpAddr& raddr, unsigned loops, int64_t now,
                   std::chrono::nanoseconds idleLimit) {
  TakenBack taken;
  for (const int fd : handedIn.others) Sorter::closeOne(fd, taken);
  ReceivedSessions received;
  if (handedIn.sessions >= 0) {
    received = receiveSessions(handedIn.sessions);
    ::close(handedIn.sessions);
    taken.closed += received.closed;
    tellFaults(received);
  }
  // Room for all first, so that what is sorted out needs no memory.
  try {
    taken.listeners.reserve(handedIn.listeners.size());
  } catch (const std::bad_alloc&) {
    for (const auto& l : handedIn.listeners) Sorter::closeOne(l.fd, taken);
    for (const auto& s : received.sessions) Sorter::closeOne(s.fd, taken);
    return taken;
  }
  // Listeners in the order of their old indices, so that the first kept is
  // the one whose address the others must share.
  std::sort(handedIn.listeners.begin(), handedIn.listeners.end(),
            [](const auto& a, const auto& b) { return a.index < b.index; });
  Sorter sorter(laddr, loops);
  for (const auto& l : handedIn.listeners) sorter.listener(l, taken);
  taken.sessions = std::move(received.sessions);
  taken.shortageSince = received.shortageSince;
  if (!taken.sessions.empty()) taken.hasTarget = targetPeer(raddr, taken.target);
  taken.now = now;
  taken.idleLimit = idleLimit.count();
  return taken;
}

}  // namespace udpproxy
