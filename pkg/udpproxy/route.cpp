// SPDX-License-Identifier: Apache-2.0
// Route and link lookups over rtnetlink: RTM_GETROUTE for the way to an
// address, RTM_GETLINK for an interface's MTU.
#include "route.h"

#include <linux/if_link.h>
#include <linux/ipv6.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace udpproxy {
namespace {

// Asks the kernel over one netlink socket how a flow would leave the host, and turns the answer
// into an interface, MTU, hop limit and DF choice. A lookup builds its request attribute by
// attribute, passes it through roundTrip, which matches the answer by sequence number, and then
// reads the nested attributes. A route that is not local also needs its link's limits, taken from
// links_ or asked for in a second round trip. The socket, the sequence counter and links_ are
// shared without a lock, so lookups must not overlap.
constexpr std::size_t answerRoom = 16384;
constexpr std::size_t linksMost = 64;

// Adds attribute `type` of `length` bytes to the message that begins
// `message`, of `room` bytes.
void addAttribute(char* message, std::size_t room, unsigned short type, const void* data, std::size_t length) {
  auto* h = reinterpret_cast<nlmsghdr*>(message);
  // nlmsg_len doubles as the write position, so the header must be in place before the first
  // attribute. An IPv4 address added at 28 takes 8 bytes and moves the length to 36.
  const std::size_t at = NLMSG_ALIGN(h->nlmsg_len);
  if (at + RTA_SPACE(length) > room) return;
  rtattr a{};
  a.rta_type = type;
  a.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
  std::memcpy(message + at, &a, sizeof a);
  std::memcpy(message + at + RTA_LENGTH(0), data, length);
  h->nlmsg_len = static_cast<uint32_t>(at + RTA_SPACE(length));
}

// Each attribute of the `length` bytes at `first`.
template <class Each>
void eachAttribute(const rtattr* first, std::size_t length, Each each) {
  // Signed because RTA_NEXT subtracts the aligned length: a last attribute of 5 bytes without
  // padding takes 8 from 5, and the -3 ends the walk where an unsigned count would wrap.
  auto left = static_cast<int>(length);
  for (const rtattr* a = first; RTA_OK(a, left); a = RTA_NEXT(a, left)) each(*a);
}

uint32_t u32Of(const rtattr& a) {
  uint32_t v = 0;
  // A payload shorter than four bytes reads as 0, which callers cannot tell from an absent
  // attribute.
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
  // Reserving here lets link() append without allocating. If it fails, capacity stays 0 and
  // nothing is ever kept.
  try {
    links_.reserve(linksMost);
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
    // NLMSG_OK also rejects a message whose stated length exceeds the bytes received, so a cut
    // answer is never parsed.
    if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_seq != sequence) continue;
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // The kernel sends a negative errno, turned positive here; 0 is a bare acknowledgement with
      // no route or link in it.
      return std::unexpected(e->error != 0 ? -e->error : ENOENT);
    }
    return static_cast<std::size_t>(n);
  }
  return std::unexpected(EPROTO);
}

std::expected<Route, int> Routes::to(const RouteQuery& q) {
  // Zeroed so that padding between attributes is zero too. The IPv6 request is the largest: 28
  // bytes of headers, 20 for each address and 8 for each of the three small attributes make 92 of
  // 156.
  alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(rtmsg)) + 128] = {};
  const std::size_t bytes = q.family == 6 ? 16 : 4;
  nlmsghdr head{};
  head.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  head.nlmsg_type = RTM_GETROUTE;
  head.nlmsg_flags = NLM_F_REQUEST;
  head.nlmsg_seq = ++sequence_;
  rtmsg r0{};
  r0.rtm_family = q.family == 6 ? AF_INET6 : AF_INET;
  // Full-length prefixes, 32 or 128 bits, ask about exactly one address.
  r0.rtm_dst_len = static_cast<unsigned char>(bytes * 8);
  r0.rtm_src_len = static_cast<unsigned char>(bytes * 8);
  std::memcpy(request, &head, sizeof head);
  std::memcpy(request + NLMSG_LENGTH(0), &r0, sizeof r0);
  addAttribute(request, sizeof request, RTA_DST, q.dst, bytes);
  addAttribute(request, sizeof request, RTA_SRC, q.src, bytes);
  // The flow's protocol and ports, which a multipath route hashes.
  const uint8_t udp = IPPROTO_UDP;
  addAttribute(request, sizeof request, RTA_IP_PROTO, &udp, sizeof udp);
  addAttribute(request, sizeof request, RTA_SPORT, &q.sport, sizeof q.sport);
  addAttribute(request, sizeof request, RTA_DPORT, &q.dport, sizeof q.dport);
  alignas(nlmsghdr) char answer[answerRoom];
  const auto got = roundTrip(request, reinterpret_cast<const nlmsghdr*>(request)->nlmsg_len, answer, sizeof answer);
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
  // Collected during the walk and judged after it, so the order of the attributes does not matter.
  uint32_t locked = 0;
  eachAttribute(RTM_RTA(r), RTM_PAYLOAD(h), [&](const rtattr& a) {
    if (a.rta_type == RTA_OIF) route.oif = static_cast<int>(u32Of(a));
    if (a.rta_type == RTA_METRICS)
      eachAttribute(static_cast<const rtattr*>(RTA_DATA(&a)), RTA_PAYLOAD(&a), [&](const rtattr& m) {
        if (m.rta_type == RTAX_MTU) route.mtu = u32Of(m);
        if (m.rta_type == RTAX_HOPLIMIT) route.hops = static_cast<uint8_t>(u32Of(m));
        if (m.rta_type == RTAX_LOCK) locked = u32Of(m);
      });
  });
  if (route.oif == 0) return std::unexpected(ENODEV);
  // A route whose MTU is locked takes no path MTU discovery: no DF.
  route.df = (locked & (1U << RTAX_MTU)) == 0;
  // A local route skips the link lookup, so its mtu stays 0 unless the route itself carries one.
  if (route.local) return route;
  // The link's MTU, or IPv6's own on it where lower; the interface's hop
  // limit where the route sets none.
  const auto l = link(route.oif);
  if (!l) return std::unexpected(l.error());
  uint32_t linkMtu = l->mtu;
  if (q.family == 6 && l->mtu6 != 0 && l->mtu6 < linkMtu) linkMtu = l->mtu6;
  // The smallest limit wins. With a link of 1500 and an IPv6 MTU of 1400, a route without an MTU
  // gets 1400, one of 9000 is lowered to 1400, and one of 1280 keeps it.
  if (route.mtu == 0 || linkMtu < route.mtu) route.mtu = linkMtu;
  if (q.family == 6 && route.hops == 0) route.hops = l->hops6;
  // Zero is left here only when the link reported no MTU.
  if (route.mtu == 0) return std::unexpected(ENODEV);
  return route;
}

std::expected<Routes::Link, int> Routes::link(int ifindex) {
  // A kept entry is returned as it was first read, until forget() clears the list.
  for (const auto& l : links_)
    if (l.ifindex == ifindex) return l;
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
  if (!got) return std::unexpected(got.error());
  const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
  if (h->nlmsg_type != RTM_NEWLINK) return std::unexpected(EPROTO);
  const auto* i = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  Link l;
  l.ifindex = ifindex;
  eachAttribute(IFLA_RTA(i), IFLA_PAYLOAD(h), [&](const rtattr& a) {
    if (a.rta_type == IFLA_MTU) l.mtu = u32Of(a);
    if (a.rta_type != IFLA_AF_SPEC) return;
    // Inside IFLA_AF_SPEC each attribute's type is an address family, and the IPv6 settings sit
    // one level deeper.
    eachAttribute(static_cast<const rtattr*>(RTA_DATA(&a)), RTA_PAYLOAD(&a), [&](const rtattr& family) {
      if (family.rta_type != AF_INET6) return;
      eachAttribute(static_cast<const rtattr*>(RTA_DATA(&family)), RTA_PAYLOAD(&family), [&](const rtattr& c) {
        if (c.rta_type != IFLA_INET6_CONF) return;
        // The interface's IPv6 settings, an int each, by DEVCONF_ index.
        const auto* conf = static_cast<const unsigned char*>(RTA_DATA(&c));
        const std::size_t n = RTA_PAYLOAD(&c) / sizeof(int32_t);
        const auto at = [&](std::size_t k) {
          int32_t v = 0;
          // An index past the end of the kernel's array gives 0, which both checks below treat as
          // not set.
          if (k < n) std::memcpy(&v, conf + k * sizeof v, sizeof v);
          return v;
        };
        if (const int32_t mtu = at(DEVCONF_MTU6); mtu > 0) l.mtu6 = static_cast<uint32_t>(mtu);
        // Only 1 to 255 fits the byte; 256 would narrow to 0, which stands for the system's
        // default.
        if (const int32_t hops = at(DEVCONF_HOPLIMIT); hops > 0 && hops < 256) l.hops6 = static_cast<uint8_t>(hops);
      });
    });
  });
  // Appends only within the reserved room, so this cannot throw; once full, further interfaces are
  // asked for each time. Clearing the vector keeps its capacity.
  if (links_.size() < links_.capacity()) links_.push_back(l);
  return l;
}

}  // namespace udpproxy
