#include "receive.h"

#include <cerrno>

#include "log.h"

namespace udpproxy {

ReceiveBatch::ReceiveBatch(unsigned count, std::size_t capacity, bool senders)
    : capacity_(capacity), senders_(senders), msgs_(count), iovs_(count), from_(senders ? count : 0), bufs_(count) {
  for (unsigned i = 0; i < count; ++i) {
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    arm(i);
  }
}

void ReceiveBatch::arm(unsigned i) {
  bufs_[i] = Datagram::allocate(capacity_);
  iovs_[i] = {bufs_[i].data.get(), capacity_};
}

Datagram ReceiveBatch::take(unsigned i) {
  Datagram d = std::move(bufs_[i]);
  // Without MSG_TRUNC the length is what was kept: a longer datagram is cut
  // to the buffer.
  d.size = msgs_[i].msg_len;
  arm(i);
  return d;
}

std::expected<unsigned, int> ReceiveBatch::read(int fd) {
  // The system writes each sender's address length back; every read starts
  // from the full size again.
  if (senders_) {
    for (unsigned i = 0; i < count(); ++i) {
      msgs_[i].msg_hdr.msg_name = &from_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof from_[i];
    }
  }
  for (;;) {
    const int n = ::recvmmsg(fd, msgs_.data(), count(), MSG_DONTWAIT, nullptr);
    if (n >= 0) return static_cast<unsigned>(n);
    const int e = errno;
    if (e != EINTR) return std::unexpected(e == EWOULDBLOCK ? EAGAIN : e);
  }
}

asio::awaitable<void> ReceiveBatch::readUntilClosed(UdpConn& conn, int rounds, std::function<void(unsigned)> onBatch) {
  for (;;) {
    // Read until the socket is empty: only then may the wait below trust
    // the poller to report the next arrival.
    for (;;) {
      bool more = true;
      for (int round = 0; round < rounds && more; ++round) {
        auto n = read(conn.fd());
        if (!n) {
          more = n.error() != EAGAIN;
          // A refusal reported by the system for an earlier send lands here.
          if (more) logLine(socketError("read", conn.addrs(), n.error()).description);
          continue;
        }
        onBatch(*n);
        more = *n == count();
      }
      if (!more) break;
      // More are probably queued: go on reading once the loop has run the
      // others, without asking the poller again.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (conn.closed()) co_return;
    }
    const auto [ec] = co_await conn.waitDrained();
    if (conn.closed()) co_return;
    if (ec) {
      logLine(socketError("read", conn.addrs(), ec.value()).description);
      co_return;
    }
  }
}

}  // namespace udpproxy
