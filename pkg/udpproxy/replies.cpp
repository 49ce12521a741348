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
  for (std::size_t i = 0; i < n; ++i) {
    auto& [session, buf] = pending_[i];
    iovs_[i] = {buf.data.get(), buf.size};
    msgs_[i].msg_hdr = {};
    msgs_[i].msg_hdr.msg_name = &session->caddr;
    msgs_[i].msg_hdr.msg_namelen = session->caddrLength;
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t sent = 0;
  while (sent < n) {
    const int r =
        ::sendmmsg(proxyConn_.fd(), &msgs_[sent], static_cast<unsigned>(n - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<std::size_t>(r);
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // The socket is full: the rest wait for room, each in its own task.
      for (; sent < n; ++sent) {
        auto& [session, buf] = pending_[sent];
        asio::co_spawn(io_, replyWhenWritable(std::move(session), std::move(buf)), asio::detached);
      }
      break;
    }
    ++sent;  // this reply cannot be sent: it is lost, without a log line
  }
  pending_.clear();
}

}  // namespace udpproxy
