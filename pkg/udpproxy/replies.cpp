// SPDX-License-Identifier: Apache-2.0
// A loop's replies, batched.
#include "replies.h"

#include <cerrno>

#include "loop.h"
#include "session.h"

namespace udpproxy {

ReplyBatch::ReplyBatch(Loop& loop, UdpSocket& proxyConn)
    : loop_(loop), proxyConn_(proxyConn), waiting_(loop, proxyConn, listenerToken) {}

void ReplyBatch::add(Session& session, Datagram buf) {
  pending_[count_++] = {&session, std::move(buf)};
  if (count_ == maxBatch) flush();
}

void ReplyBatch::flush() {
  const std::size_t n = count_;
  if (n == 0) return;
  // Behind the replies already waiting for room, in order.
  if (waiting_.blocked()) {
    writable();
    if (waiting_.blocked()) return wait(0);
  }
  // Replies to one client that follow each other go in one message, split
  // into datagrams again by the system, where the socket allows it.
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++m) {
    Session* session = pending_[i].session;
    SegmentRun run(pending_[i].buf.size);
    std::size_t j = i + 1;
    while (segments_ && j < n && pending_[j].session == session && run.add(pending_[j].buf.size)) ++j;
    for (std::size_t k = i; k < j; ++k) iovs_[k] = {pending_[k].buf.data.get(), pending_[k].buf.size};
    auto& h = msgs_[m].msg_hdr;
    h = {};
    h.msg_name = &session->caddr;
    h.msg_namelen = session->caddrLength;
    h.msg_iov = &iovs_[i];
    h.msg_iovlen = j - i;
    controls_[m].attach(h, j - i > 1 ? pending_[i].buf.size : 0, session->local);
    i = j;
  }
  // The first reply of a message: its iovecs start at that reply's.
  auto firstOf = [this](std::size_t message) {
    return static_cast<std::size_t>(msgs_[message].msg_hdr.msg_iov - iovs_.data());
  };
  auto& counters = loop_.counters;
  std::size_t sent = 0;
  while (sent < m) {
    const int r = retryInterrupted([&] {
      return loop_.sys.sendmmsg(proxyConn_.fd(), &msgs_[sent], static_cast<unsigned>(m - sent),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    });
    if (r > 0) {
      for (std::size_t k = sent; k < sent + static_cast<std::size_t>(r); ++k) {
        const auto& h = msgs_[k].msg_hdr;
        counters.out.add(h.msg_iovlen);
        for (std::size_t v = 0; v < h.msg_iovlen; ++v) counters.outBytes.add(h.msg_iov[v].iov_len);
      }
      sent += static_cast<std::size_t>(r);
      continue;
    }
    const int e = r == 0 ? EAGAIN : -r;
    if (e == EAGAIN) return wait(firstOf(sent));
    if (msgs_[sent].msg_hdr.msg_iovlen > 1 && segmentsRefused(e)) {
      // This socket cannot segment: from now on every reply is a message of
      // its own, these ones too.
      segments_ = false;
      forget(firstOf(sent));
      return flush();
    }
    counters.outDropped.add(msgs_[sent].msg_hdr.msg_iovlen);
    ++sent;
  }
  forget(n);
}

void ReplyBatch::wait(std::size_t first) {
  for (std::size_t k = first; k < count_; ++k) {
    auto& [session, buf] = pending_[k];
    SendQueue::Waiting w{std::move(buf), session->caddr, session->caddrLength, session->local};
    if (!waiting_.push(std::move(w))) loop_.counters.outDropped.add();
  }
  forget(count_);
}

void ReplyBatch::forget(std::size_t first) {
  // Sent or waiting: the first `first` leave the batch, the rest move up.
  std::size_t k = 0;
  for (std::size_t i = first; i < count_; ++i, ++k) pending_[k] = std::move(pending_[i]);
  for (std::size_t i = k; i < count_; ++i) pending_[i] = {};
  count_ = k;
}

void ReplyBatch::writable() {
  // A reply that cannot be sent is lost without a line.
  auto& c = loop_.counters;
  waiting_.drain(c.out, c.outBytes, c.outDropped, [](int) {});
}

}  // namespace udpproxy
