// SPDX-License-Identifier: Apache-2.0
// Batched receives.
#include "receive.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "socket.h"

namespace udpproxy {

ReceiveBatch::ReceiveBatch(unsigned count, std::size_t capacity, Keep keep)
    : capacity_(capacity),
      keep_(keep),
      msgs_(count),
      iovs_(count),
      from_(keep != Keep::nothing ? count : 0),
      controls_(count),
      bufs_(count) {
  for (unsigned i = 0; i < count; ++i) {
    auto& h = msgs_[i].msg_hdr;
    h.msg_iov = &iovs_[i];
    h.msg_iovlen = 1;
    if (keep != Keep::nothing) {
      h.msg_name = &from_[i];
      h.msg_namelen = sizeof from_[i];
    }
    h.msg_control = controls_[i].buf;
    h.msg_controllen = controlSpace;
    // A batch is made at start-up, where memory is there. A slot left
    // without a buffer still takes a datagram, cut to nothing, which take()
    // then gives as lost.
    if (!arm(i)) iovs_[i] = {nullptr, 0};
  }
}

bool ReceiveBatch::arm(unsigned i) {
  auto fresh = Datagram::allocate(capacity_);
  if (!fresh) return false;
  bufs_[i] = std::move(fresh);
  iovs_[i] = {bufs_[i].data.get(), capacity_};
  return true;
}

Datagram ReceiveBatch::take(unsigned i) {
  Datagram d = std::move(bufs_[i]);
  if (!d || !arm(i)) {
    bufs_[i] = std::move(d);
    return {};
  }
  // msg_len is what was kept: a longer datagram is cut to the buffer.
  d.size = msgs_[i].msg_len;
  return d;
}

bool ReceiveBatch::put(unsigned i, const Read& r) {
  auto& m = msgs_[i];
  auto& h = m.msg_hdr;
  if (!bufs_[i] && !arm(i)) return false;
  const std::size_t kept = std::min(r.length, capacity_);
  std::memcpy(bufs_[i].data.get(), r.payload, kept);
  m.msg_len = static_cast<unsigned>(kept);
  h.msg_flags = r.flags | (r.length > capacity_ ? MSG_TRUNC : 0);
  if (keep_ != Keep::nothing) {
    h.msg_namelen = std::min<socklen_t>(r.senderLength, sizeof from_[i]);
    std::memcpy(&from_[i], r.sender, h.msg_namelen);
  }
  h.msg_controllen = std::min(r.controlLength, controlSpace);
  std::memcpy(controls_[i].buf, r.control, h.msg_controllen);
  return true;
}

std::expected<unsigned, int> ReceiveBatch::read(const SysCalls& sys, int fd) {
  // The system writes the address and control lengths of what it filled
  // back; those start from the full sizes again.
  for (unsigned i = 0; i < last_; ++i) {
    auto& h = msgs_[i].msg_hdr;
    if (keep_ != Keep::nothing) h.msg_namelen = sizeof from_[i];
    h.msg_controllen = controlSpace;
  }
  const int n = retryInterrupted([&] { return sys.recvmmsg(fd, msgs_.data(), count(), MSG_DONTWAIT, nullptr); });
  if (n < 0) {
    last_ = 0;  // the system filled nothing
    return std::unexpected(-n);
  }
  last_ = static_cast<unsigned>(n);
  return last_;
}

namespace {

// Calls `each(level, type, data)` for each control message of `h`, walked
// inline: this runs for every datagram of a listen on every address.
template <typename Each>
void eachControl(const msghdr& h, Each each) {
  const auto* p = static_cast<const unsigned char*>(h.msg_control);
  const unsigned char* const end = p + h.msg_controllen;
  while (p + sizeof(cmsghdr) <= end) {
    const auto* c = reinterpret_cast<const cmsghdr*>(p);
    if (c->cmsg_len < sizeof(cmsghdr) || c->cmsg_len > static_cast<std::size_t>(end - p)) return;
    each(c->cmsg_level, c->cmsg_type, p + CMSG_LEN(0));
    p += CMSG_ALIGN(c->cmsg_len);
  }
}

}  // namespace

LocalAddr ReceiveBatch::destination(unsigned i, bool* group) const {
  LocalAddr local{};
  if (!keepsDestinations()) return local;
  in_pktinfo v4;
  in6_pktinfo v6;
  bool haveV4 = false, haveV6 = false;
  eachControl(msgs_[i].msg_hdr, [&](int level, int type, const unsigned char* data) {
    if (level == IPPROTO_IP && type == IP_PKTINFO) {
      std::memcpy(&v4, data, sizeof v4);
      haveV4 = true;
    } else if (level == IPPROTO_IPV6 && type == IPV6_PKTINFO) {
      std::memcpy(&v6, data, sizeof v6);
      haveV6 = true;
    }
  });
  // ipi_spec_dst is the address the system answers from: the one the
  // datagram was sent to, or for a broadcast the interface's own. The reply
  // leaves from it by whatever route the system picks.
  const bool toGroup4 = haveV4 && v4.ipi_spec_dst.s_addr != v4.ipi_addr.s_addr;
  if (haveV6 && !IN6_IS_ADDR_V4MAPPED(&v6.ipi6_addr)) {
    local.family = AF_INET6;
    if (IN6_IS_ADDR_MULTICAST(&v6.ipi6_addr)) {
      // No address of its own: the system picks the interface's.
      local.v6.ipi6_ifindex = v6.ipi6_ifindex;
      if (group) *group = true;
      return local;
    }
    local.v6.ipi6_addr = v6.ipi6_addr;
    // A link-local address means something only on its own link.
    if (IN6_IS_ADDR_LINKLOCAL(&v6.ipi6_addr)) local.v6.ipi6_ifindex = v6.ipi6_ifindex;
  } else if (haveV6) {
    // An IPv4 client of a socket that takes both families answers as IPv6.
    local.family = AF_INET6;
    local.v6.ipi6_addr = v6.ipi6_addr;
    if (haveV4) std::memcpy(&local.v6.ipi6_addr.s6_addr[12], &v4.ipi_spec_dst, 4);
  } else if (haveV4) {
    local.family = AF_INET;
    local.v4.ipi_spec_dst = v4.ipi_spec_dst;
  }
  if (group) *group = toGroup4;
  return local;
}

int ReceiveBatch::arrivedOn(unsigned i) const {
  int ifindex = 0;
  eachControl(msgs_[i].msg_hdr, [&](int level, int type, const unsigned char* data) {
    if (level == IPPROTO_IP && type == IP_PKTINFO) {
      in_pktinfo v4;
      std::memcpy(&v4, data, sizeof v4);
      ifindex = v4.ipi_ifindex;
    } else if (level == IPPROTO_IPV6 && type == IPV6_PKTINFO) {
      in6_pktinfo v6;
      std::memcpy(&v6, data, sizeof v6);
      ifindex = static_cast<int>(v6.ipi6_ifindex);
    }
  });
  return ifindex;
}

uint32_t ReceiveBatch::droppedSince(uint32_t& seen) const {
  if (last_ == 0) return 0;
  uint32_t dropped = 0;
  eachControl(msgs_[last_ - 1].msg_hdr, [&](int level, int type, const unsigned char* data) {
    if (level != SOL_SOCKET || type != SO_RXQ_OVFL) return;
    uint32_t total;
    std::memcpy(&total, data, sizeof total);
    // The system's count since the socket was made, which may wrap.
    dropped = total - std::exchange(seen, total);
  });
  return dropped;
}

}  // namespace udpproxy
