// SPDX-License-Identifier: Apache-2.0
// Route and link lookups over rtnetlink: RTM_GETROUTE for the way to an
// address, RTM_GETLINK for an interface's MTU.
#include "route.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace udpproxy {
namespace {

constexpr std::size_t answerRoom = 16384;
constexpr std::size_t keptMost = 64;

// Adds attribute `type` of `length` bytes to the message `h`, in `room`.
void addAttribute(nlmsghdr& h, std::size_t room, unsigned short type, const void* data, std::size_t length) {
  const std::size_t at = NLMSG_ALIGN(h.nlmsg_len);
  if (at + RTA_SPACE(length) > room) return;
  auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&h) + at);
  a->rta_type = type;
  a->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
  std::memcpy(RTA_DATA(a), data, length);
  h.nlmsg_len = static_cast<uint32_t>(at + RTA_SPACE(length));
}

// Each attribute of the `length` bytes at `first`.
template <class Each>
void eachAttribute(const rtattr* first, std::size_t length, Each each) {
  auto left = static_cast<int>(length);
  for (const rtattr* a = first; RTA_OK(a, left); a = RTA_NEXT(a, left)) each(*a);
}

uint32_t u32Of(const rtattr& a) {
  uint32_t v = 0;
  if (RTA_PAYLOAD(&a) >= sizeof v) std::memcpy(&v, RTA_DATA(&a), sizeof v);
  return v;
}

}  // namespace

Routes::Routes() {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) return;
  // Errors come back as answers; a lost answer is not waited for forever.
  const timeval wait{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const int on = 1;
  ::setsockopt(fd_, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
  try {
    kept_.reserve(keptMost);
  } catch (const std::bad_alloc&) {
    // Each asked of the kernel, then.
  }
}

Routes::~Routes() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, int> Routes::roundTrip(const void* request, std::size_t length, void* answer,
                                                  std::size_t room) {
  if (fd_ < 0) return std::unexpected(EBADF);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, request, length, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::unexpected(errno);
  const uint32_t sequence = static_cast<const nlmsghdr*>(request)->nlmsg_seq;
  // Answers to earlier requests that timed out are passed over.
  for (int tries = 0; tries < 8; ++tries) {
    const ssize_t n = ::recv(fd_, answer, room, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    const auto* h = static_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_seq != sequence) continue;
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      return std::unexpected(e->error != 0 ? -e->error : ENOENT);
    }
    return static_cast<std::size_t>(n);
  }
  return std::unexpected(EPROTO);
}

std::expected<Route, int> Routes::to(uint32_t family, const uint32_t (&dst)[4], const uint32_t (&src)[4]) {
  for (const auto& k : kept_)
    if (k.family == family && std::memcmp(k.dst, dst, sizeof k.dst) == 0 && std::memcmp(k.src, src, sizeof k.src) == 0)
      return k.route;
  auto route = ask(family, dst, src);
  // Within the room kept: no allocation.
  if (kept_.size() < kept_.capacity()) {
    Kept k{family, {}, {}, route};
    std::memcpy(k.dst, dst, sizeof k.dst);
    std::memcpy(k.src, src, sizeof k.src);
    kept_.push_back(k);
  }
  return route;
}

std::expected<Route, int> Routes::ask(uint32_t family, const uint32_t (&dst)[4], const uint32_t (&src)[4]) {
  struct {
    nlmsghdr h;
    rtmsg r;
    char attributes[64];
  } request{};
  const std::size_t bytes = family == 6 ? 16 : 4;
  request.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.h.nlmsg_type = RTM_GETROUTE;
  request.h.nlmsg_flags = NLM_F_REQUEST;
  request.h.nlmsg_seq = ++sequence_;
  request.r.rtm_family = family == 6 ? AF_INET6 : AF_INET;
  request.r.rtm_dst_len = static_cast<unsigned char>(bytes * 8);
  request.r.rtm_src_len = static_cast<unsigned char>(bytes * 8);
  addAttribute(request.h, sizeof request, RTA_DST, dst, bytes);
  addAttribute(request.h, sizeof request, RTA_SRC, src, bytes);
  alignas(nlmsghdr) char answer[answerRoom];
  const auto got = roundTrip(&request, request.h.nlmsg_len, answer, sizeof answer);
  if (!got) return std::unexpected(got.error());
  const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
  if (h->nlmsg_type != RTM_NEWROUTE) return std::unexpected(EPROTO);
  const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
  Route route;
  if (r->rtm_type == RTN_LOCAL) {
    route.local = true;
  } else if (r->rtm_type != RTN_UNICAST) {
    // Unreachable, prohibited, a blackhole, broadcast or multicast.
    return std::unexpected(ENETUNREACH);
  }
  eachAttribute(RTM_RTA(r), RTM_PAYLOAD(h), [&](const rtattr& a) {
    if (a.rta_type == RTA_OIF) route.oif = static_cast<int>(u32Of(a));
    if (a.rta_type == RTA_METRICS)
      eachAttribute(static_cast<const rtattr*>(RTA_DATA(&a)), RTA_PAYLOAD(&a), [&](const rtattr& m) {
        if (m.rta_type == RTAX_MTU) route.mtu = u32Of(m);
      });
  });
  if (route.oif == 0) return std::unexpected(ENODEV);
  // No MTU of the route's own (a learnt path MTU, an `mtu` route): the link's.
  if (route.mtu == 0) route.mtu = linkMtu(route.oif);
  if (route.mtu == 0) return std::unexpected(ENODEV);
  return route;
}

uint32_t Routes::linkMtu(int ifindex) {
  struct {
    nlmsghdr h;
    ifinfomsg i;
  } request{};
  request.h.nlmsg_len = sizeof request;
  request.h.nlmsg_type = RTM_GETLINK;
  request.h.nlmsg_flags = NLM_F_REQUEST;
  request.h.nlmsg_seq = ++sequence_;
  request.i.ifi_family = AF_UNSPEC;
  request.i.ifi_index = ifindex;
  alignas(nlmsghdr) char answer[answerRoom];
  const auto got = roundTrip(&request, sizeof request, answer, sizeof answer);
  if (!got) return 0;
  const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
  if (h->nlmsg_type != RTM_NEWLINK) return 0;
  const auto* i = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  uint32_t mtu = 0;
  eachAttribute(IFLA_RTA(i), IFLA_PAYLOAD(h), [&](const rtattr& a) {
    if (a.rta_type == IFLA_MTU) mtu = u32Of(a);
  });
  return mtu;
}

}  // namespace udpproxy
