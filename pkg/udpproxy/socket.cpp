// SPDX-License-Identifier: Apache-2.0
// UDP sockets: opening, naming and sending.
#include "socket.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "error.h"
#include "log.h"

namespace udpproxy {

std::expected<int, int> openUdpSocket(const SysCalls& sys, int family) {
  const int fd = sys.socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  const int on = 1;
  // Without this option Linux refuses a broadcast destination with EACCES.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    // Kept before close(), which may overwrite errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  return fd;
}

void sizeBuffers(int fd, const Buffers& sizes) {
  // Whether this process may go past the caps; once refused, it is not asked
  // again for every new client.
  static std::atomic<bool> privileged{true};
  // Tries the forced option first and falls back to the plain one, which the system caps. Only
  // EPERM ends the forced attempts, for both directions and for every later socket; a size of 0
  // leaves the system's default, as for the send side of upstreamBuffers.
  auto size = [fd](int force, int plain, int bytes) {
    if (bytes == 0) return;
    if (privileged.load(std::memory_order_relaxed) && ::setsockopt(fd, SOL_SOCKET, force, &bytes, sizeof bytes) == 0)
      return;
    if (errno == EPERM) privileged.store(false, std::memory_order_relaxed);
    (void)::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
  };
  size(SO_RCVBUFFORCE, SO_RCVBUF, sizes.receive);
  size(SO_SNDBUFFORCE, SO_SNDBUF, sizes.send);
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

void logSocketError(std::string_view op, std::string_view addrs, int code) {
  char room[failureRoom];
  logLine(formatSocketError(room, op, addrs, code));
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// The view returned points into `room`, so it is good only as long as that is. If getsockname
// fails, the local part is left out and a connected socket reads "->REMOTE".
std::string_view UdpSocket::addrs(std::span<char, 2 * maxAddrText> room) const {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  std::size_t used = 0;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0)
    used = formatAddr(reinterpret_cast<const sockaddr*>(&local), room.first<maxAddrText>()).size();
  if (!remote_.empty()) {
    // Cuts the remote name to what is left after the local text and the two characters of the
    // arrow: with 15 used, at most 2 * maxAddrText - 17.
    const std::size_t n = std::min(remote_.size(), room.size() - used - 2);
    room[used++] = '-';
    room[used++] = '>';
    std::memcpy(room.data() + used, remote_.data(), n);
    used += n;
  }
  return {room.data(), used};
}

void UdpSocket::logError(std::string_view op, int code) const {
  char room[2 * maxAddrText];
  logSocketError(op, addrs(room), code);
}

int UdpSocket::send(const SysCalls& sys, const msghdr& msg) const {
  if (closed()) return errClosed;
  const auto r = retryInterrupted([&] { return sys.sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL); });
  // A failure comes back from retryInterrupted negated, so -EAGAIN is returned here as EAGAIN; a
  // byte count becomes 0.
  return r >= 0 ? 0 : static_cast<int>(-r);
}

}  // namespace udpproxy
