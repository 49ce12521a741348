// SPDX-License-Identifier: Apache-2.0
// A loop's replies, gathered for one send.
#include "replies.h"

#include "loop.h"
#include "session.h"

namespace udpproxy {

ReplyBatch::ReplyBatch(Loop& loop, UdpSocket& proxyConn)
    : loop_(loop), sender_(loop, proxyConn, listenerToken, towardsClients) {}

void ReplyBatch::add(Session& session, Datagram buf) {
  bufs_[count_] = std::move(buf);
  pending_[count_] = {&bufs_[count_], &session.caddr().sa, session.caddrLength(), &session.local(), nullptr, 0};
  if (++count_ == Sender::maxBatch) flush();
}

void ReplyBatch::flush() {
  if (count_ == 0) return;
  sender_.send(std::span(pending_.data(), count_), loop_);
  for (std::size_t i = 0; i < count_; ++i) bufs_[i] = {};
  count_ = 0;
}

}  // namespace udpproxy
