// SPDX-License-Identifier: Apache-2.0
// The system's route from one address of the host to another, asked of the
// kernel over netlink as `ip route get` asks it.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

namespace udpproxy {

struct Route {
  bool local = false;  // delivered on this host, through loopback
  int oif = 0;         // the interface it leaves by
  uint32_t mtu = 0;    // the longest IP datagram it takes whole
};

// One netlink socket's worth of lookups, for one thread.
class Routes {
 public:
  Routes();
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;
  ~Routes();

  // The route from `src` to `dst`, each in network order as a flow holds
  // it (an IPv4 address in the first word of four), of `family` 4 or 6; an
  // errno where there is none, or the kernel cannot be asked.
  // Answers are kept until forget(): the way to the target is the same for
  // every session, and a flood of new ones asks for it once.
  std::expected<Route, int> to(uint32_t family, const uint32_t (&dst)[4], const uint32_t (&src)[4]);
  // Forgets the answers kept, for routes that may have changed since.
  void forget() { kept_.clear(); }

 private:
  struct Kept {
    uint32_t family;
    uint32_t dst[4], src[4];
    std::expected<Route, int> route;
  };
  std::expected<Route, int> ask(uint32_t family, const uint32_t (&dst)[4], const uint32_t (&src)[4]);

  // The MTU of interface `ifindex`, or 0.
  uint32_t linkMtu(int ifindex);
  // Sends `request` and reads its one answer into `answer`; its length or errno.
  std::expected<std::size_t, int> roundTrip(const void* request, std::size_t length, void* answer, std::size_t room);

  int fd_ = -1;
  uint32_t sequence_ = 0;
  std::vector<Kept> kept_;  // room for keptMost, kept from the start
};

}  // namespace udpproxy
