// Replies of many sessions leave through the one listening socket, each to
// its own client: a loop gathers those of its sessions and sends them with
// one system call.
#pragma once

#include <sys/socket.h>

#include <array>
#include <asio.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "conn.h"

namespace udpproxy {

class Session;

// Used only on the thread of the loop that owns it.
class ReplyBatch {
 public:
  ReplyBatch(asio::io_context& io, UdpConn& proxyConn) : io_(io), proxyConn_(proxyConn) {}
  ReplyBatch(const ReplyBatch&) = delete;
  ReplyBatch& operator=(const ReplyBatch&) = delete;

  // Queues a reply to the session's client. It is sent once the loop has
  // run the work already waiting, or at once when the batch is full.
  void add(std::shared_ptr<Session> session, Datagram buf);

 private:
  static constexpr std::size_t maxBatch = 64;

  void flush();

  asio::io_context& io_;
  UdpConn& proxyConn_;
  std::vector<std::pair<std::shared_ptr<Session>, Datagram>> pending_;
  bool flushPosted_ = false;
  std::array<mmsghdr, maxBatch> msgs_{};
  std::array<iovec, maxBatch> iovs_{};
};

}  // namespace udpproxy
