// SPDX-License-Identifier: Apache-2.0
// The one way out of every socket of the relay, in both directions: a run of
// datagrams goes in as few system calls as the socket allows, waits behind
// what already waits, waits itself while the socket is full, falls back to
// one by one where segmenting is refused, and loses, on any other failure,
// only the datagram that failed.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "datagram.h"
#include "endpoint.h"
#include "proxyheader.h"
#include "sendqueue.h"
#include "socket.h"
#include "stats.h"

namespace udpproxy {

class Loop;
struct RingSend;

// One datagram to send. On a socket of many peers (a listening socket) it
// names the client it goes to and the local address it leaves from; on a
// connected socket neither. Datagrams side by side with the same `to` may go
// in one segmented send. A prefix, when set, goes on the wire before the
// payload from memory of its own (a header telling the target who the
// client is), so that the payload is never copied; it counts in a
// datagram's size on the wire, not in the byte figures.
// Left unset when made: a batch of them is filled as it is used.
struct Outgoing {
  Datagram* buf;
  const sockaddr* to;
  socklen_t toLength;
  const LocalAddr* from;
  const std::byte* prefix;
  std::size_t prefixLength;

  std::size_t wireSize() const { return prefixLength + buf->size; }
};

// A prefix of one datagram, in memory of the batch it is sent in.
struct Prefix {
  std::array<std::byte, maxProxyHeader> bytes;
  std::size_t length;
};

// What one direction counts its sends in, and whether a failure is logged:
// a datagram to the target that cannot be sent says so, a reply does not.
struct Flow {
  Counter Counters::*sent;
  Counter Counters::*bytes;
  Counter Counters::*dropped;
  bool logged;
};
inline constexpr Flow towardsTarget{&Counters::in, &Counters::inBytes, &Counters::inDropped, true};
inline constexpr Flow towardsClients{&Counters::out, &Counters::outBytes, &Counters::outDropped, false};

class Sender {
 public:
  // Datagrams one send() takes at most.
  static constexpr std::size_t maxBatch = 64;

  // The sender of `socket`, whose events in `owner` point at `token`.
  Sender(Loop& owner, const UdpSocket& socket, uint64_t token, const Flow& flow) noexcept
      : owner_(owner), socket_(socket), flow_(flow), token_(token) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Sends `out` in order, from the thread of loop `from`, which counts
  // them. What finds the socket full waits for room when `from` owns the
  // socket; another loop's datagram cannot wait in this loop's queue, and
  // is dropped. Takes the buffers of the datagrams that wait.
  void send(std::span<const Outgoing> out, Loop& from);
  // The socket has room again: sends what waits. Once nothing waits, the
  // loop no longer reports the socket writable.
  void writable();
  // Drops what waits, for a socket that leaves its loop; returns how many.
  std::size_t clear() noexcept { return waiting_.clear(); }

  // What became of a message queued on the owner's ring: counted as sent
  // once the kernel has taken it; one that found the socket full waits
  // for room, and any other failure costs its first datagram, as a send
  // at once would.
  void sentByRing(RingSend& message, int result);
  // Messages of its on the owner's ring, not yet completed: it must
  // outlive them.
  std::size_t onRing() const { return onRing_; }

  // Whether the socket still takes segmented sends.
  bool segmenting() const { return segments_.load(std::memory_order_relaxed); }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  // Sends from the start of `out` until the socket is full; returns how
  // many datagrams left (sent or lost).
  std::size_t transmit(std::span<const Outgoing> out, Loop& from);
  // Queues what it can from the start of `out` on the owner's ring, each
  // message sent with the round's others; returns how many datagrams.
  std::size_t queue(std::span<const Outgoing> out);
  // Queues `out` for room.
  void park(std::span<const Outgoing> out, Loop& from);

  Loop& owner_;
  const UdpSocket& socket_;
  const Flow& flow_;
  uint64_t token_;
  SendQueue waiting_;       // the owner's alone
  std::size_t onRing_ = 0;  // the owner's alone
  // Cleared once the socket refuses a segmented send; read by other loops.
  std::atomic<bool> segments_{true};
};

}  // namespace udpproxy
