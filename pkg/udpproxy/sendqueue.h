// SPDX-License-Identifier: Apache-2.0
// What happens when a socket is full: its datagrams wait, in order, for room,
// up to a bound; beyond it they are dropped. The loop asks to hear that the
// socket is writable only while something waits.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "datagram.h"
#include "endpoint.h"
#include "socket.h"
#include "stats.h"

namespace udpproxy {

class Loop;

class SendQueue {
 public:
  // The queue of `socket`, whose events in `loop` point at `token`.
  SendQueue(Loop& loop, const UdpSocket& socket, uint64_t token) noexcept
      : loop_(loop), socket_(socket), token_(token) {}

  // Datagrams that may wait on one socket. A socket full for longer than
  // the system takes to send this many is not coming back soon.
  static constexpr std::size_t bound = 256;

  struct Waiting {
    Datagram buf;
    ClientAddr to{};  // unset on a connected socket
    socklen_t toLength = 0;
    LocalAddr from;  // where the socket has several addresses
  };

  bool blocked() const { return waiting_ && !waiting_->empty(); }
  std::size_t size() const { return waiting_ ? waiting_->size() : 0; }

  // Queues a datagram behind the others, and has the loop report the socket
  // writable once it is the first. False, and the datagram is lost, when the
  // queue is full or memory is short.
  bool push(Waiting w);

  // Sends what waits, in order, until the socket is full again or nothing
  // waits; counts each datagram in `sent` and `bytes`, or, when its send
  // fails, in `dropped`, after `onFailure(errno)`. Once nothing waits, the
  // loop no longer reports the socket writable.
  template <typename OnFailure>
  void drain(Counter& sent, Counter& bytes, Counter& dropped, OnFailure onFailure) {
    while (blocked()) {
      std::size_t size = 0;
      const int e = sendFirst(size);
      if (e == EAGAIN) return;
      if (e == 0) {
        sent.add();
        bytes.add(size);
      } else {
        onFailure(e);
        dropped.add();
      }
    }
    stopWatching();
  }

  // Drops what waits, for a socket that leaves its loop; returns how many.
  std::size_t clear();

 private:
  // Made when a first datagram waits: most sockets never fill, and an
  // empty deque still holds memory.
  std::unique_ptr<std::deque<Waiting>> waiting_;
  Loop& loop_;
  const UdpSocket& socket_;
  uint64_t token_;

  // Sends the first datagram that waits. Returns 0 when it went, EAGAIN when
  // the socket is still full (it stays first), or the errno of its failure
  // (it is lost). `sent` is its size when it went.
  int sendFirst(std::size_t& sent);
  void stopWatching();
};

}  // namespace udpproxy
