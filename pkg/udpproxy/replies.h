// SPDX-License-Identifier: Apache-2.0
// The replies of a loop's sessions. They leave through the loop's one
// listening socket, each to its own client and from the address the client
// sent to: the loop gathers those of a round and sends them together.
#pragma once

#include <array>
#include <cstddef>

#include "datagram.h"
#include "sender.h"
#include "socket.h"

namespace udpproxy {

class Loop;
class Session;

// Owned by its loop, and used only on that loop's thread.
class ReplyBatch {
 public:
  ReplyBatch(Loop& loop, UdpSocket& proxyConn);
  ReplyBatch(const ReplyBatch&) = delete;
  ReplyBatch& operator=(const ReplyBatch&) = delete;

  // Queues a reply to the session's client until the end of the round, or
  // sends the batch at once when it is full. The session must stay until
  // then, as its loop's sessions do.
  void add(Session& session, Datagram buf);
  // Sends what the round gathered: a client's replies side by side go as
  // one segmented send, where the socket allows it. A reply that cannot be
  // sent is dropped and counted, without a log line.
  void flush();
  // The listening socket has room again: sends what waits. The round's
  // replies follow at its end.
  void writable() { sender_.writable(); }
  const Sender& sender() const { return sender_; }

 private:
  Loop& loop_;
  Sender sender_;
  std::array<Datagram, Sender::maxBatch> bufs_{};
  std::array<Outgoing, Sender::maxBatch> pending_;
  std::size_t count_ = 0;
};

}  // namespace udpproxy
