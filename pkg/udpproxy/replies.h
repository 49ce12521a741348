// SPDX-License-Identifier: Apache-2.0
// The replies of a loop's sessions. They leave through the loop's one
// listening socket, each to its own client and from the address the client
// sent to: the loop gathers those of a round and sends them with one system
// call.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>

#include "datagram.h"
#include "segments.h"
#include "sendqueue.h"
#include "socket.h"

namespace udpproxy {

class Loop;
class Session;

// Used only on the thread of the loop that owns it.
class ReplyBatch {
 public:
  ReplyBatch(Loop& loop, UdpSocket& proxyConn);
  ReplyBatch(const ReplyBatch&) = delete;
  ReplyBatch& operator=(const ReplyBatch&) = delete;

  // Queues a reply to the session's client until the end of the round, or
  // sends the batch at once when it is full. The session must stay until
  // then, as its loop's sessions do.
  void add(Session& session, Datagram buf);
  // Sends what the round queued. A reply that cannot be sent is dropped
  // and counted, without a log line.
  void flush();
  // The listening socket has room again: sends what waits. The round's
  // replies follow at its end.
  void writable();

 private:
  static constexpr std::size_t maxBatch = 64;

  struct Reply {
    Session* session = nullptr;
    Datagram buf;
  };
  // Replies [first, count_) wait for room, in order.
  void wait(std::size_t first);
  void forget(std::size_t first);

  Loop& loop_;
  UdpSocket& proxyConn_;
  std::array<Reply, maxBatch> pending_{};
  std::size_t count_ = 0;
  bool segments_ = true;  // until the socket refuses a segmented send
  SendQueue waiting_;     // replies, while the listening socket is full
  std::array<mmsghdr, maxBatch> msgs_{};
  std::array<iovec, maxBatch> iovs_{};
  std::array<SendControl, maxBatch> controls_{};
};

}  // namespace udpproxy
