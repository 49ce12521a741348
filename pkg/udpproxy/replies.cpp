#include "replies.h"

#include <cerrno>

#include "session.h"

namespace udpproxy {
namespace {

// A reply that found the listening socket full waits in a task of its own,
// holding its session and its datagram until the send is over. Its failure
// is not logged.
asio::awaitable<void> replyWhenWritable(std::shared_ptr<Session> s, Datagram buf) {
  (void)co_await s->proxyConn.send(buf.bytes(), &s->caddr.sa, s->caddrLength);
}

}  // namespace

void ReplyBatch::add(std::shared_ptr<Session> session, Datagram buf) {
  // Under a light load a round has one reply: it goes at once, without
  // waiting behind the loop's other work for a batch that never comes.
  if (round_++ == 0 && !busy_) {
    const int e = proxyConn_.trySend(buf.bytes(), &session->caddr.sa, session->caddrLength);
    if (e == EAGAIN) asio::co_spawn(io_, replyWhenWritable(std::move(session), std::move(buf)), asio::detached);
  } else {
    pending_.emplace_back(std::move(session), std::move(buf));
    if (pending_.size() == maxBatch) flush();
  }
  if (!flushPosted_) {
    flushPosted_ = true;
    asio::post(io_, [this] {
      flushPosted_ = false;
      busy_ = round_ > 1;
      round_ = 0;
      flush();
    });
  }
}

void ReplyBatch::flush() {
  const std::size_t n = pending_.size();
  // Replies to one client that follow each other go in one message, split
  // into datagrams again by the system, where the socket allows it.
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++m) {
    auto& [session, buf] = pending_[i];
    SegmentRun run(buf.size);
    std::size_t j = i + 1;
    while (segments_ && j < n && pending_[j].first == session && run.add(pending_[j].second.size)) ++j;
    for (std::size_t k = i; k < j; ++k) iovs_[k] = {pending_[k].second.data.get(), pending_[k].second.size};
    msgs_[m].msg_hdr = {};
    msgs_[m].msg_hdr.msg_name = &session->caddr;
    msgs_[m].msg_hdr.msg_namelen = session->caddrLength;
    msgs_[m].msg_hdr.msg_iov = &iovs_[i];
    msgs_[m].msg_hdr.msg_iovlen = j - i;
    if (j - i > 1) controls_[m].attach(msgs_[m].msg_hdr, buf.size);
    i = j;
  }
  // The first reply of a message: its iovecs start at that reply's.
  auto firstOf = [this](std::size_t message) {
    return static_cast<std::size_t>(msgs_[message].msg_hdr.msg_iov - iovs_.data());
  };
  std::size_t sent = 0;
  while (sent < m) {
    const int r =
        ::sendmmsg(proxyConn_.fd(), &msgs_[sent], static_cast<unsigned>(m - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<std::size_t>(r);
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // The socket is full: the rest wait for room, each in its own task.
      for (std::size_t k = firstOf(sent); k < n; ++k) {
        auto& [session, buf] = pending_[k];
        asio::co_spawn(io_, replyWhenWritable(std::move(session), std::move(buf)), asio::detached);
      }
      break;
    }
    if (msgs_[sent].msg_hdr.msg_iovlen > 1 && segmentsRefused(e)) {
      // This socket cannot segment: from now on every reply is a message of
      // its own, these ones too.
      segments_ = false;
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(firstOf(sent)));
      flush();
      return;
    }
    ++sent;  // this reply cannot be sent: it is lost, without a log line
  }
  pending_.clear();
}

}  // namespace udpproxy
