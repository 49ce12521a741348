// A UDP socket shared by several tasks. Datagrams go in and out through
// plain non-blocking system calls on its descriptor, which are safe from any
// thread; the Asio socket object is used only to wait for readiness, and
// every call on it is serialised by a lock because Asio objects are not safe
// for concurrent calls.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <asio.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "addr.h"
#include "error.h"

namespace udpproxy {

// One received datagram: a buffer of its own, holding exactly the bytes
// received.
struct Datagram {
  std::unique_ptr<std::byte[]> data;
  std::size_t size = 0;

  // Not zeroed: the receive writes every byte that is kept.
  static Datagram allocate(std::size_t capacity) {
    return Datagram{std::unique_ptr<std::byte[]>(new std::byte[capacity])};
  }
  std::span<const std::byte> bytes() const { return {data.get(), size}; }
};

// Consecutive datagrams to one destination that one segmented send can
// carry: all of the first one's size but the last, which may be shorter.
// The system splits them again on the way, so every receiver still gets
// each as a datagram of its own, byte for byte.
class SegmentRun {
 public:
  explicit SegmentRun(std::size_t first) : segment_(first), bytes_(first), open_(first != 0) {}
  // Takes the next datagram into the run if it can go in the same send.
  bool add(std::size_t size) {
    if (!open_ || size == 0 || size > segment_ || count_ == maxSegments || bytes_ + size > maxBytes) return false;
    ++count_;
    bytes_ += size;
    open_ = size == segment_;
    return true;
  }
  std::size_t count() const { return count_; }
  std::size_t segment() const { return segment_; }

  // Within what every kernel that segments datagrams accepts in one send.
  static constexpr std::size_t maxSegments = 64;

 private:
  static constexpr std::size_t maxBytes = 60000;

  std::size_t segment_;
  std::size_t bytes_;
  std::size_t count_ = 1;
  bool open_;
};

// The control message that makes one send of several datagrams of `segment`
// bytes each.
struct SegmentControl {
  alignas(cmsghdr) unsigned char buf[CMSG_SPACE(sizeof(uint16_t))];
  void attach(msghdr& msg, std::size_t segment);
};

// Whether a failed segmented send failed for want of segmentation on this
// socket or route, so that its datagrams may still go one by one.
bool segmentsRefused(int error);

// Opens a non-blocking datagram socket of `family` that may send to
// broadcast addresses, as every socket of the relay does. Returns the
// descriptor or errno.
std::expected<int, int> openUdpSocket(int family);

class UdpConn {
 public:
  // Takes ownership of the open descriptor `fd`, whatever adopt() returns.
  explicit UdpConn(asio::io_context& io, int fd) : socket_(io), fd_(fd) {}
  UdpConn(const UdpConn&) = delete;
  UdpConn& operator=(const UdpConn&) = delete;
  ~UdpConn();

  // Registers the descriptor with the event loop. `remote`, which must
  // outlive the socket, is the address it is connected to, if any.
  std::error_code adopt(int family, const UdpAddr* remote = nullptr);

  int fd() const { return fd_; }
  asio::any_io_executor executor() { return socket_.get_executor(); }
  // How the socket is named in its failures: "LOCAL" or, when connected,
  // "LOCAL->REMOTE". Formed when asked, so a session carries no text of it.
  std::string addrs() const;
  bool closed() const { return closed_.load(std::memory_order_relaxed); }

  // Suspends until the socket is readable or writable. Fails with
  // operation_aborted once the socket is closed.
  asio::awaitable<std::tuple<std::error_code>> wait(asio::socket_base::wait_type what);
  // Suspends until a datagram arrives, for a reader that has just read the
  // socket empty and runs on the socket's own single-threaded loop. Unlike
  // wait(), it does not ask the poller to look at the socket again: the
  // descriptor stays registered for every arrival, and the read that emptied
  // it means the next arrival is news.
  asio::awaitable<std::tuple<std::error_code>> waitDrained();

  // Ends the socket for its users: waits in progress and to come fail,
  // sends fail with errClosed. The descriptor itself is released when the
  // last holder lets go of the object, so a task still holding it can never
  // reach another socket that reused the number.
  void close();

  // Sends one datagram (to `to`, or to the connected peer when null) if the
  // socket has room now. Returns 0, EAGAIN when it has none, or errno
  // (errClosed after close()).
  int trySend(std::span<const std::byte> data, const sockaddr* to, socklen_t toLength);

  // Sends the datagrams of one SegmentRun of two or more, each the first
  // one's size but the last, as trySend sends one.
  int trySendRun(std::span<const iovec> run);

  // Sends one datagram, waiting for room in the socket's buffer instead of
  // dropping it. Returns 0 or errno (errClosed after close()).
  asio::awaitable<int> send(std::span<const std::byte> data, const sockaddr* to, socklen_t toLength);

 private:
  // The Asio socket, with its registration in the loop's poller in reach.
  struct Socket : asio::ip::udp::socket {
    using asio::ip::udp::socket::basic_datagram_socket;
    auto& implementation() { return impl_.get_implementation(); }
  };

  std::mutex mutex_;  // serialises calls on socket_
  Socket socket_;
  int fd_;
  std::atomic<bool> closed_{false};
  const UdpAddr* remote_ = nullptr;
};

}  // namespace udpproxy
