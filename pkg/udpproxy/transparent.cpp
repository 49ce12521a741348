// SPDX-License-Identifier: Apache-2.0
// Binding upstream sockets to their clients' own addresses.
#include "transparent.h"

#include <linux/netlink.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "endpoint.h"
#include "route.h"

namespace udpproxy {
namespace {

// IP_TRANSPARENT or IPV6_TRANSPARENT: a socket that may bind to, and send
// from, an address its host does not have. It also lets the bind itself
// through, so no IP_FREEBIND is needed besides.
int allowForeign(int fd, int family) {
  const int on = 1;
  const int r = family == AF_INET ? ::setsockopt(fd, IPPROTO_IP, IP_TRANSPARENT, &on, sizeof on)
                                  : ::setsockopt(fd, IPPROTO_IPV6, IPV6_TRANSPARENT, &on, sizeof on);
  return r == 0 ? 0 : errno;
}

bool foreignAllowed(int fd, int family) {
  int on = 0;
  socklen_t length = sizeof on;
  const int r = family == AF_INET ? ::getsockopt(fd, IPPROTO_IP, IP_TRANSPARENT, &on, &length)
                                  : ::getsockopt(fd, IPPROTO_IPV6, IPV6_TRANSPARENT, &on, &length);
  return r == 0 && on != 0;
}

// The client as a socket of `family` binds it: an IPv4 client of a
// dual-stack listening socket, at its mapped address, as plain IPv4. False
// for a client of the other family, which a socket of `family` cannot send
// as.
bool asFamily(const sockaddr* client, socklen_t clientLength, int family, ClientAddr& out) {
  out = {};
  if (client->sa_family == AF_INET6 && clientLength >= sizeof(sockaddr_in6)) {
    const auto& in6 = *reinterpret_cast<const sockaddr_in6*>(client);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      if (family != AF_INET) return false;
      out.in4.sin_family = AF_INET;
      out.in4.sin_port = in6.sin6_port;
      std::memcpy(&out.in4.sin_addr, in6.sin6_addr.s6_addr + 12, 4);
      return true;
    }
    if (family != AF_INET6) return false;
    out.in6 = in6;
    out.in6.sin6_flowinfo = 0;
    return true;
  }
  if (client->sa_family == AF_INET && clientLength >= sizeof(sockaddr_in) && family == AF_INET) {
    out.in4 = *reinterpret_cast<const sockaddr_in*>(client);
    return true;
  }
  return false;
}

// The query of the route a reply to the client takes: to the client, from
// where its datagram went (where that is told, in the client's family), as
// the relay's own replies leave. False for a client whose routes are one
// interface's (IPv6 link-local) or a group's.
bool replyRoute(const ClientAddr& client, const ClientAddr* from, RouteQuery& q) {
  q = {};
  if (!flowEndOf(&client.sa, q.dst, q.dport, q.family)) return false;
  uint32_t family = 0;
  if (from != nullptr && (!flowEndOf(&from->sa, q.src, q.sport, family) || family != q.family)) {
    std::memset(q.src, 0, sizeof q.src);
    q.sport = 0;
  }
  return true;
}

}  // namespace

SendsAsClients sendsAsClients(int family) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {errno, false};
  const int e = allowForeign(fd, family);
  ::close(fd);
  if (e != 0) return {e, false};
  // Every new client's address is asked of the routes.
  const int routes = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (routes < 0) return {errno, true};
  ::close(routes);
  return {};
}

int judgeArrival(int family, const Arrival& arrival, Routes& routes) {
  ClientAddr as;
  if (!asFamily(arrival.client, arrival.clientLength, family, as)) return EAFNOSUPPORT;
  // Port 0 on the wire is no port a socket can be bound to: bound there,
  // the socket would take one the system chose, and the target would be
  // told a client that never was.
  if ((family == AF_INET ? as.in4.sin_port : as.in6.sin6_port) == 0) return EADDRNOTAVAIL;
  if (arrival.ifindex == 0) return errNoArrival;
  RouteQuery q;
  if (!replyRoute(as, arrival.sentTo, q)) return errNoUnicastRoute;
  const auto route = routes.to(q);
  if (!route) {
    // Unreachable, prohibited or a blackhole, as the kernel answers them.
    const int e = route.error();
    if (e == ENETUNREACH || e == EHOSTUNREACH || e == EACCES || e == EINVAL) return errNoUnicastRoute;
    // An answer that never came is no want of ports, which room-making
    // would take it for.
    return e == EAGAIN ? ETIMEDOUT : e;
  }
  if (route->local) return errOwnAddress;
  if (route->oif != arrival.ifindex) return errOtherInterface;
  return 0;
}

int bindAsClient(int fd, int family, const Arrival& arrival, Routes& routes) {
  if (const int e = judgeArrival(family, arrival, routes); e != 0) return e;
  ClientAddr as;
  asFamily(arrival.client, arrival.clientLength, family, as);
  if (const int e = allowForeign(fd, family); e != 0) return e;
  // A client may send from the port the relay listens on (a resolver
  // asking from port 53 of its own): on a wildcard listen that port is
  // bound on every address, the client's too, unless both sockets share it.
  // Sharing cannot reach the listening socket's datagrams, which are for
  // the relay's own addresses, not the client's.
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return errno;
  const socklen_t length = family == AF_INET ? sizeof as.in4 : sizeof as.in6;
  return ::bind(fd, &as.sa, length) == 0 ? 0 : errno;
}

bool boundAsClient(const ClientAddr& bound, const sockaddr* client) {
  ClientAddr as;
  const socklen_t length = client->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  return asFamily(client, length, bound.sa.sa_family, as) && sameAddress(&as.sa, &bound.sa);
}

bool sendsAs(int fd, const ClientAddr& bound, const sockaddr* client, bool transparent) {
  const int family = bound.sa.sa_family;
  if (!transparent) return !foreignAllowed(fd, family);
  return foreignAllowed(fd, family) && boundAsClient(bound, client);
}

}  // namespace udpproxy
