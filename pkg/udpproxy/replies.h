// The replies of a loop's sessions. They are read from each session's socket
// a batch at a time, and leave through the one listening socket, each to its
// own client: the loop gathers them and sends them with one system call.
#pragma once

#include <sys/socket.h>

#include <array>
#include <asio.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "conn.h"
#include "receive.h"

namespace udpproxy {

class Session;

// The largest reply relayed to a client; the rest of a longer one is lost.
inline constexpr std::size_t maxReply = 1024;

// Used only on the thread of the loop that owns it.
class ReplyBatch {
 public:
  ReplyBatch(asio::io_context& io, UdpConn& proxyConn) : io_(io), proxyConn_(proxyConn) {}
  ReplyBatch(const ReplyBatch&) = delete;
  ReplyBatch& operator=(const ReplyBatch&) = delete;

  // Queues a reply to the session's client. It is sent once the loop has
  // run the work already waiting, or at once when the batch is full or
  // when the loop has had no more than one reply a round.
  void add(std::shared_ptr<Session> session, Datagram buf);

  // Where the loop's reply readers read, one at a time.
  ReceiveBatch& reads() { return reads_; }

 private:
  static constexpr std::size_t maxBatch = 64;
  // Replies read from one session's socket by one system call. A client
  // with several requests in flight often has several replies waiting.
  static constexpr unsigned readBatch = 8;

  void flush();

  asio::io_context& io_;
  UdpConn& proxyConn_;
  std::vector<std::pair<std::shared_ptr<Session>, Datagram>> pending_;
  bool flushPosted_ = false;
  // Replies added since the last flush, and whether there were several.
  std::size_t round_ = 0;
  bool busy_ = false;
  bool segments_ = true;  // until the socket refuses a segmented send
  std::array<mmsghdr, maxBatch> msgs_{};
  std::array<iovec, maxBatch> iovs_{};
  std::array<SegmentControl, maxBatch> controls_{};
  ReceiveBatch reads_{readBatch, maxReply, false};
};

}  // namespace udpproxy
