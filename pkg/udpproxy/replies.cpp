// SPDX-License-Identifier: Apache-2.0
// A loop's replies, gathered for one send.
#include "replies.h"

#include "loop.h"
#include "session.h"

namespace udpproxy {

// Replies gather in fixed slots and leave through one Sender, when the slots fill or flush() is
// called.
ReplyBatch::ReplyBatch(Loop& loop, UdpSocket& proxyConn)
    : loop_(loop), sender_(loop, proxyConn, listenerToken, towardsClients) {}

void ReplyBatch::add(Session& session, Datagram buf) {
  bufs_[count_] = std::move(buf);
  pending_[count_] = {&bufs_[count_], &session.caddr().sa, session.caddrLength(), &session.local(), nullptr, 0};
  if (++count_ == Sender::maxBatch) flush();
}

void ReplyBatch::flush() {
  if (count_ == 0) return;
  // A client's replies go side by side, each client's in the order they
  // came, so that they can go as one segmented send: sessions read one
  // reply at a time (on a ring) have theirs mixed with the others'.
  std::array<Outgoing, Sender::maxBatch> grouped;
  std::array<bool, Sender::maxBatch> placed{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    if (placed[i]) continue;
    for (std::size_t j = i; j < count_; ++j) {
      if (placed[j] || pending_[j].to != pending_[i].to) continue;
      placed[j] = true;
      grouped[n++] = pending_[j];
    }
  }
  sender_.send(std::span(grouped.data(), n), loop_);
  for (std::size_t i = 0; i < count_; ++i) bufs_[i] = {};
  count_ = 0;
}

}  // namespace udpproxy
