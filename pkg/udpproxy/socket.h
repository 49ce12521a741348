// SPDX-License-Identifier: Apache-2.0
// UDP sockets of the relay: opening one, the descriptor's owner, and the one
// rule every system call on a socket follows (a call that a signal
// interrupts is made again; a full socket answers EAGAIN).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <expected>
#include <span>
#include <string_view>

#include "addr.h"
#include "syscalls.h"

namespace udpproxy {

// Makes `call` until no signal interrupts it. Returns its result, or
// -errno, with EWOULDBLOCK reported as EAGAIN.
template <typename Call>
auto retryInterrupted(Call call) -> decltype(call()) {
  for (;;) {
    const auto r = call();
    if (r >= 0) return r;
    const int e = errno;
    if (e != EINTR) return -(e == EWOULDBLOCK ? EAGAIN : e);
  }
}

// Opens a non-blocking datagram socket of `family` that may send to
// broadcast addresses, as every socket of the relay does. Returns the
// descriptor or errno.
std::expected<int, int> openUdpSocket(const SysCalls& sys, int family);

// Owns a socket's descriptor. close() ends the socket for its users, who
// then fail with errClosed; the descriptor itself goes with the object, so
// that a user still holding it can never reach a socket that reused the
// number.
class UdpSocket {
 public:
  // `remote`, whose text must outlive the socket, names the address it is
  // connected to, if any.
  explicit UdpSocket(int fd, std::string_view remote = {}) noexcept : fd_(fd), remote_(remote) {}
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  int fd() const { return fd_; }
  bool closed() const { return closed_.load(std::memory_order_relaxed); }
  void close() { closed_.store(true, std::memory_order_relaxed); }
  // How the socket is named in its failures: "LOCAL" or, when connected,
  // "LOCAL->REMOTE". Formed in `room` when asked, so a session carries no
  // text of it and a failure needs no memory.
  std::string_view addrs(std::span<char, 2 * maxAddrText> room) const;
  // Logs "OP udp ADDRS: REASON" for a failure of this socket.
  void logError(std::string_view op, int code) const;

  // Sends one message. Returns 0, EAGAIN when the socket has no room, or
  // errno (errClosed after close()).
  int send(const SysCalls& sys, const msghdr& msg) const;

 private:
  int fd_;
  std::string_view remote_;
  std::atomic<bool> closed_{false};
};

}  // namespace udpproxy
