// SPDX-License-Identifier: Apache-2.0
// Batched receives.
#include "receive.h"

#include <netinet/in.h>

#include <cstring>
#include <optional>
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

LocalAddr ReceiveBatch::destination(unsigned i, bool* group) const {
  LocalAddr local{};
  if (keep_ != Keep::sendersAndDestinations) return local;
  const auto& h = msgs_[i].msg_hdr;
  std::optional<in_pktinfo> v4;
  std::optional<in6_pktinfo> v6;
  for (auto* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      std::memcpy(&v4.emplace(), CMSG_DATA(c), sizeof *v4);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      std::memcpy(&v6.emplace(), CMSG_DATA(c), sizeof *v6);
    }
  }
  // ipi_spec_dst is the address the system answers from: the one the
  // datagram was sent to, or for a broadcast the interface's own. The reply
  // leaves from it by whatever route the system picks.
  const bool toGroup4 = v4 && v4->ipi_spec_dst.s_addr != v4->ipi_addr.s_addr;
  if (v6 && !IN6_IS_ADDR_V4MAPPED(&v6->ipi6_addr)) {
    local.level = IPPROTO_IPV6;
    local.v6 = {};
    if (IN6_IS_ADDR_MULTICAST(&v6->ipi6_addr)) {
      // No address of its own: the system picks the interface's.
      local.v6.ipi6_ifindex = v6->ipi6_ifindex;
      if (group) *group = true;
      return local;
    }
    local.v6.ipi6_addr = v6->ipi6_addr;
    // A link-local address means something only on its own link.
    if (IN6_IS_ADDR_LINKLOCAL(&v6->ipi6_addr)) local.v6.ipi6_ifindex = v6->ipi6_ifindex;
  } else if (v6) {
    // An IPv4 client of a socket that takes both families answers as IPv6.
    local.level = IPPROTO_IPV6;
    local.v6 = {};
    local.v6.ipi6_addr = v6->ipi6_addr;
    if (v4) std::memcpy(&local.v6.ipi6_addr.s6_addr[12], &v4->ipi_spec_dst, 4);
  } else if (v4) {
    local.level = IPPROTO_IP;
    local.v4 = {};
    local.v4.ipi_spec_dst = v4->ipi_spec_dst;
  }
  if (group) *group = toGroup4;
  return local;
}

uint32_t ReceiveBatch::droppedSince(uint32_t& seen) const {
  if (last_ == 0) return 0;
  const auto& h = msgs_[last_ - 1].msg_hdr;
  for (auto* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
    uint32_t total;
    std::memcpy(&total, CMSG_DATA(c), sizeof total);
    // The system's count since the socket was made, which may wrap.
    return total - std::exchange(seen, total);
  }
  return 0;
}

}  // namespace udpproxy
