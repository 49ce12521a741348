// SPDX-License-Identifier: Apache-2.0
// Control messages for segmented and source-addressed sends.
#include "segments.h"

#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace udpproxy {

void SendControl::attach(msghdr& msg, std::size_t segment, const LocalAddr* source) {
  std::size_t length = 0;
  auto add = [&](int level, int type, const void* data, std::size_t size) {
    auto* c = reinterpret_cast<cmsghdr*>(buf_ + length);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(c), data, size);
    length += CMSG_SPACE(size);
  };
  if (source && source->family == AF_INET) add(IPPROTO_IP, IP_PKTINFO, &source->v4, sizeof source->v4);
  if (source && source->family == AF_INET6) add(IPPROTO_IPV6, IPV6_PKTINFO, &source->v6, sizeof source->v6);
  if (segment != 0) {
    const auto size = static_cast<uint16_t>(segment);
    add(SOL_UDP, UDP_SEGMENT, &size, sizeof size);
  }
  msg.msg_control = length != 0 ? buf_ : nullptr;
  msg.msg_controllen = length;
}

bool segmentsRefused(int error) {
  // EINVAL: a segment larger than the route's MTU or a kernel without
  // segmentation; EIO: a device or route (IPsec) that cannot segment.
  return error == EINVAL || error == EIO || error == EOPNOTSUPP || error == ENOPROTOOPT || error == EMSGSIZE;
}

}  // namespace udpproxy
