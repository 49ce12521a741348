// SPDX-License-Identifier: Apache-2.0
// The datagrams that wait, in order, for room in one full socket, up to a
// bound; beyond it they are dropped.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "datagram.h"
#include "endpoint.h"
#include "proxyheader.h"

namespace udpproxy {

class SendQueue {
 public:
  // Datagrams that may wait on one socket. A socket full for longer than
  // the system takes to send this many is not coming back soon.
  static constexpr std::size_t bound = 256;

  struct Waiting {
    Datagram buf;
    ClientAddr to{};  // unset on a connected socket
    socklen_t toLength = 0;
    LocalAddr from;  // where the socket has several addresses
    // What goes before the payload (the header of TARNWICK_CLIENT_ADDRESS),
    // kept in the entry: no memory of its own, and exact even once the
    // session has moved where its client sends to.
    std::array<std::byte, maxProxyHeader> prefix;
    uint8_t prefixLength = 0;
  };

  bool empty() const { return !waiting_ || waiting_->empty(); }
  std::size_t size() const { return waiting_ ? waiting_->size() : 0; }
  // The first `n` that wait, at most, for a send; they stay until popped.
  std::size_t peek(std::size_t n, Waiting** out) const;

  // Queues a datagram behind the others. When the queue is full and its
  // datagrams go to several peers (a listening socket), no peer takes more
  // than its share: the one with the most waiting loses its latest, or
  // this one if that peer is its own; `evicted` tells whether another went.
  // False, and the datagram is lost, when it is not queued (a full queue,
  // or memory short).
  bool push(Waiting w, bool& evicted) noexcept;
  void pop(std::size_t n);
  // Drops what waits; returns how many.
  std::size_t clear() noexcept;

 private:
  // Drops the latest datagram of the peer with the most waiting, when that
  // is not w's peer; false when w is the one to go.
  bool evictForFairness(const Waiting& w) noexcept;

  // Made when a first datagram waits: most sockets never fill, and an
  // empty deque still holds memory.
  std::unique_ptr<std::deque<Waiting>> waiting_;
};

}  // namespace udpproxy
