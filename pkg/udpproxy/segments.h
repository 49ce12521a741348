// SPDX-License-Identifier: Apache-2.0
// What one send of several datagrams may carry (segment grouping), the
// control message that goes with a send, and which failures mean the route
// cannot segment, so that its datagrams still go one by one.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "endpoint.h"

namespace udpproxy {

// Consecutive datagrams to one destination that one segmented send can
// carry: all of the first one's size but the last, which may be shorter.
// The system splits them again on the way, so every receiver still gets
// each as a datagram of its own, byte for byte.
class SegmentRun {
 public:
  explicit SegmentRun(std::size_t first) : segment_(first), bytes_(first), open_(first != 0) {}
  // Takes the next datagram into the run if it can go in the same send.
  bool add(std::size_t size) {
    if (!open_ || size == 0 || size > segment_ || count_ == maxSegments || bytes_ + size > maxBytes) return false;
    ++count_;
    bytes_ += size;
    open_ = size == segment_;
    return true;
  }
  std::size_t count() const { return count_; }
  std::size_t segment() const { return segment_; }

  // Within what every kernel that segments datagrams accepts in one send.
  static constexpr std::size_t maxSegments = 64;

 private:
  static constexpr std::size_t maxBytes = 60000;

  std::size_t segment_;
  std::size_t bytes_;
  std::size_t count_ = 1;
  bool open_;
};

// The control messages of one send: the segment size when it carries a run
// of several datagrams, the source address when the socket has several.
class SendControl {
 public:
  // Sets msg's control to what the send needs, or to none; `source` may be
  // null, for a socket of one address.
  void attach(msghdr& msg, std::size_t segment, const LocalAddr* source);

 private:
  alignas(cmsghdr) unsigned char buf_[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(uint16_t))];
};

// Whether a failed segmented send failed for want of segmentation on this
// socket or route, so that its datagrams may still go one by one.
bool segmentsRefused(int error);

}  // namespace udpproxy
