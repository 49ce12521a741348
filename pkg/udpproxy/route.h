// SPDX-License-Identifier: Apache-2.0
// The system's route from one address and port of the host to another, and
// what it sends by it with, asked of the kernel over netlink as `ip route
// get` asks it.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

namespace udpproxy {

// A flow's ends as a route is asked for: addresses in network order as a
// flow holds them (an IPv4 address in the first word of four), ports in
// network order, `family` 4 or 6.
struct RouteQuery {
  uint32_t family;
  uint32_t src[4], dst[4];
  uint16_t sport, dport;
};

struct Route {
  bool local = false;  // delivered on this host, through loopback
  int oif = 0;         // the interface it leaves by
  uint32_t mtu = 0;    // the longest IP datagram it takes whole
  uint8_t hops = 0;    // the TTL or hop limit it is sent with; 0 for the system's default
  bool df = true;      // whether an IPv4 datagram leaves with DF set, as path MTU discovery sets it
};

// One netlink socket's worth of lookups, for one thread.
class Routes {
 public:
  Routes();
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;
  ~Routes();
  // Whether its netlink socket could be had.
  bool ok() const { return fd_ >= 0; }

  // The route of `q`, with its ports where routes are chosen by them
  // (multipath); an errno where there is none, or the kernel cannot be
  // asked. Each asks the kernel: a session's ports are its own.
  std::expected<Route, int> to(const RouteQuery& q);
  // Forgets what it keeps of the interfaces, which every session's routes
  // share, for links that may have changed since.
  void forget() { links_.clear(); }

 private:
  // What an interface sends with: its MTU, and in IPv6 its own MTU and
  // hop limit (`net.ipv6.conf.IFACE.mtu`, `.hop_limit`), which a router's
  // advertisements may set below the link's.
  struct Link {
    int ifindex = 0;
    uint32_t mtu = 0, mtu6 = 0;
    uint8_t hops6 = 0;
  };
  std::expected<Link, int> link(int ifindex);
  // Sends `request` and reads its one answer into `answer`; its length or errno.
  std::expected<std::size_t, int> roundTrip(const void* request, std::size_t length, void* answer, std::size_t room);

  int fd_ = -1;
  uint32_t sequence_ = 0;
  std::vector<Link> links_;  // room for linksMost, kept from the start
};

}  // namespace udpproxy
