// SPDX-License-Identifier: Apache-2.0
// Batched receives.
#include "receive.h"

#include <netinet/in.h>

#include <cstring>

#include "socket.h"

namespace udpproxy {

ReceiveBatch::ReceiveBatch(unsigned count, std::size_t capacity, Keep keep)
    : capacity_(capacity),
      keep_(keep),
      msgs_(count),
      iovs_(count),
      from_(keep != Keep::nothing ? count : 0),
      controls_(keep == Keep::sendersAndDestinations ? count : 0),
      bufs_(count) {
  for (unsigned i = 0; i < count; ++i) {
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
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
  // The system writes each address and control length back; every read
  // starts from the full sizes again.
  for (unsigned i = 0; i < count(); ++i) {
    auto& h = msgs_[i].msg_hdr;
    if (keep_ != Keep::nothing) {
      h.msg_name = &from_[i];
      h.msg_namelen = sizeof from_[i];
    }
    if (keep_ == Keep::sendersAndDestinations) {
      h.msg_control = controls_[i].buf;
      h.msg_controllen = controlSpace;
    }
  }
  const int n = retryInterrupted([&] { return sys.recvmmsg(fd, msgs_.data(), count(), MSG_DONTWAIT, nullptr); });
  if (n < 0) return std::unexpected(-n);
  return static_cast<unsigned>(n);
}

LocalAddr ReceiveBatch::destination(unsigned i) const {
  LocalAddr local;
  if (keep_ != Keep::sendersAndDestinations) return local;
  auto& h = msgs_[i].msg_hdr;
  for (auto* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // The reply leaves from the address the datagram was sent to, by
      // whatever route the system picks.
      local.level = IPPROTO_IP;
      local.v4 = {};
      local.v4.ipi_spec_dst = info.ipi_addr;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      local.level = IPPROTO_IPV6;
      local.v6 = {};
      local.v6.ipi6_addr = info.ipi6_addr;
      // A link-local address means something only on its own link.
      if (IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr)) local.v6.ipi6_ifindex = info.ipi6_ifindex;
    }
  }
  return local;
}

}  // namespace udpproxy
