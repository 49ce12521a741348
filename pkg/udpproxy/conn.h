// A UDP socket shared by several tasks. Datagrams go in and out through
// plain non-blocking system calls on its descriptor, which are safe from any
// thread; the Asio socket object is used only to wait for readiness, and
// every call on it is serialised by a lock because Asio objects are not safe
// for concurrent calls.
#pragma once

#include <sys/socket.h>

#include <asio.hpp>
#include <atomic>
#include <cstddef>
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

  // Ends the socket for its users: waits in progress and to come fail,
  // sends fail with errClosed. The descriptor itself is released when the
  // last holder lets go of the object, so a task still holding it can never
  // reach another socket that reused the number.
  void close();

  // Sends one datagram (to `to`, or to the connected peer when null) if the
  // socket has room now. Returns 0, EAGAIN when it has none, or errno
  // (errClosed after close()).
  int trySend(std::span<const std::byte> data, const sockaddr* to, socklen_t toLength);

  // Sends one datagram, waiting for room in the socket's buffer instead of
  // dropping it. Returns 0 or errno (errClosed after close()).
  asio::awaitable<int> send(std::span<const std::byte> data, const sockaddr* to, socklen_t toLength);

 private:
  std::mutex mutex_;  // serialises calls on socket_
  asio::ip::udp::socket socket_;
  int fd_;
  std::atomic<bool> closed_{false};
  const UdpAddr* remote_ = nullptr;
};

}  // namespace udpproxy
