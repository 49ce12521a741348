// SPDX-License-Identifier: Apache-2.0
// Datagrams read from a socket many at a time, into fresh buffers armed
// ahead of the read.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "datagram.h"
#include "endpoint.h"
#include "syscalls.h"

namespace udpproxy {

// Where a socket's receive on a ring stands: whether it is armed, whether
// its socket is going (so that it is not armed again), the failures read
// in a row, and whether they have it paused once the receive has ended.
struct Receiving {
  bool armed = false;
  bool ending = false;
  bool pausing = false;
  uint8_t failures = 0;
};

// Buffers for one recvmmsg. A datagram leaves with its buffer and a fresh one
// takes its place, so no two datagrams ever share memory. Used by one thread.
class ReceiveBatch {
 public:
  enum class Keep { nothing, senders, sendersAndDestinations };

  // Up to `count` datagrams per read, each cut to `capacity` bytes. The
  // senders' addresses are kept for a listening socket, and the addresses
  // they were sent to for one that has several.
  ReceiveBatch(unsigned count, std::size_t capacity, Keep keep);
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  unsigned count() const { return static_cast<unsigned>(msgs_.size()); }
  bool keepsSenders() const { return keep_ != Keep::nothing; }
  // Whether it keeps where each datagram was sent to.
  bool keepsDestinations() const { return keep_ == Keep::sendersAndDestinations; }

  // Reads what the socket holds now, up to count(). Returns how many, or
  // errno (EAGAIN when it holds none).
  std::expected<unsigned, int> read(const SysCalls& sys, int fd);

  // Takes datagram i of the last read out of the batch. Empty when no fresh
  // buffer could be had for its place: the datagram is then lost, and the
  // batch stays whole. The sender stays until the next read.
  Datagram take(unsigned i);
  // Whether datagram i was longer than the buffer, and cut.
  bool cut(unsigned i) const { return (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  const sockaddr* sender(unsigned i) const { return reinterpret_cast<const sockaddr*>(&from_[i]); }
  socklen_t senderLength(unsigned i) const { return msgs_[i].msg_hdr.msg_namelen; }
  // The local address datagram i was sent to, where it is kept, as the
  // address its reply must leave from: for a datagram sent to a broadcast
  // or multicast address, the interface's own address (IPv4) or the
  // interface alone, whose address the system then picks (IPv6). `group` is
  // set when it was sent to such an address.
  LocalAddr destination(unsigned i, bool* group = nullptr) const;
  // The interface datagram i came in on, which its sender cannot choose; 0
  // where the socket does not tell.
  int arrivedOn(unsigned i) const;
  // The datagrams the system dropped on the socket, for want of room, since
  // it last said so: read from the last datagram of the last read, on a
  // socket that asked for them (SO_RXQ_OVFL). `seen` is the socket's count
  // so far, moved on.
  uint32_t droppedSince(uint32_t& seen) const;

  // Puts a datagram read elsewhere (by a ring) in slot i, as a read would:
  // its sender, what it came with, its payload, cut to the batch's
  // capacity, and the flags of its receive. False when the slot has no
  // buffer to take it.
  struct Read {
    const void* sender;
    socklen_t senderLength;
    const void* control;
    std::size_t controlLength;
    const std::byte* payload;
    std::size_t length;
    int flags;
  };
  bool put(unsigned i, const Read& read);
  // The datagrams put are the batch's last read: slots 0 to n - 1.
  void filled(unsigned n) { last_ = n; }
  unsigned last() const { return last_; }

  // What a datagram may come with: where it was sent to, in both forms on a
  // socket that takes both families, and the socket's drop count.
  static constexpr std::size_t controlSpace =
      CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(uint32_t));

 private:
  struct alignas(cmsghdr) Control {
    unsigned char buf[controlSpace];
  };

  bool arm(unsigned i);

  std::size_t capacity_;
  Keep keep_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<ClientAddr> from_;
  std::vector<Control> controls_;
  std::vector<Datagram> bufs_;
  unsigned last_ = 0;  // datagrams of the last read
};

}  // namespace udpproxy
