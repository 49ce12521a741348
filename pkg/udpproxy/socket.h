// SPDX-License-Identifier: Apache-2.0
// UDP sockets of the relay: opening one, the descriptor's owner, and the one
// rule every system call on a socket follows (a call that a signal
// interrupts is made again; a full socket answers EAGAIN).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <expected>
#include <span>
#include <string_view>
#include <utility>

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

// What a socket may hold, in bytes, each way.
struct Buffers {
  int receive;
  int send;
};
// A socket on the listening address: a burst of many clients at once must
// wait in it until its loop comes round (64-byte datagrams take 832 bytes
// each: 8 MiB hold about 10,000, 20 ms at full load), and its replies
// must not fill it when one client's link is slow (a device queue of 1,000
// replies of 1,000 bytes holds 2.3 MB of it until they leave).
inline constexpr Buffers listeningBuffers{8 << 20, 4 << 20};
// An upstream socket: a target's burst of replies to one client (300 of
// 1,000 bytes take 690 KB) waits in it for the client's loop.
inline constexpr Buffers upstreamBuffers{1 << 20, 0};

// Sizes a socket's buffers, and has it tell how many datagrams the system
// dropped on it for want of room (SO_RXQ_OVFL). Beyond the system's caps
// (net.core.rmem_max, wmem_max) only a privileged process may go; without
// the privilege the capped size stays.
void sizeBuffers(int fd, const Buffers& sizes);

// Logs a socket failure while relaying, "OP udp ADDRS: REASON", formed
// without allocating.
void logSocketError(std::string_view op, std::string_view addrs, int code);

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
  // Closes the descriptor itself now, once close() has ended the socket,
  // for an owner that knows no one else holds it: its number is free for
  // the next socket at once.
  void letGo() noexcept {
    close();
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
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
