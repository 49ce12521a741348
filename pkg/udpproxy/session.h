// The relay state of one client: its upstream socket, connected to the
// target, and the time of its last activity.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "addr.h"
#include "conn.h"
#include "error.h"
#include "replies.h"

namespace udpproxy {

// Nanoseconds on the monotonic clock: idle ages must not move when the wall
// clock is set.
int64_t monotonicNow();

// A client's address: IPv4 or IPv6, the families the relay listens on, in
// less room than a sockaddr_storage takes.
union ClientAddr {
  sockaddr sa;
  sockaddr_in in4;
  sockaddr_in6 in6;
};

// A session is held by the session table, by its reply reader and by each
// send task relaying one of its datagrams; it lives as long as any of them.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::io_context& io, int fd, UdpConn& proxyConn, ReplyBatch& replies, const sockaddr* caddr,
          socklen_t caddrLength);

  UdpConn serverConn;  // connected to the target; owned
  UdpConn& proxyConn;  // the listening socket its loop reads, shared by the loop's sessions
  ClientAddr caddr{};
  socklen_t caddrLength;
  std::atomic<int64_t> updateTime;
  // Whether the upstream socket takes segmented sends; cleared once it
  // refuses one.
  std::atomic<bool> segmentSends{true};
  ReplyBatch& replies;  // that loop's replies to their clients

  // The reply reader: relays the target's replies to the client until the
  // session is closed.
  asio::awaitable<void> listen();
  // Sends one datagram from the listening socket to the client, with the
  // other replies that the loop has ready.
  Result<void> proxyFrom(Datagram buf);
  // Sends one datagram on the upstream socket to the target; logs a failure.
  Result<void> proxyTo(Datagram buf);
  // Sends a client's datagrams, in order: those that make a SegmentRun go
  // with one system call where the socket allows it, the others one by one,
  // each as proxyTo of one datagram would. Returns the last failure.
  Result<void> proxyTo(std::span<Datagram> bufs);

  // Both sends are attempted at once, without blocking: a send task of its
  // own is started only for a datagram that finds its socket full, and waits
  // for room. The result of such a send is its task's to log, and the call
  // returns success for it.

  // Ends the session once it has left the table: the reply reader stops
  // silently and sends still under way fail.
  void close() { serverConn.close(); }

 private:
  // Sends one SegmentRun.
  Result<void> proxyToRun(std::span<Datagram> run);
};

// Opens an upstream socket connected to `raddr`, with a local port chosen by
// the system, and starts the session's reply reader. The session's failures
// name `raddr`, which must outlive it.
Result<std::shared_ptr<Session>> createSession(const sockaddr* caddr, socklen_t caddrLength, const UdpAddr& raddr,
                                               UdpConn& proxyConn, asio::io_context& io, ReplyBatch& replies);

}  // namespace udpproxy
