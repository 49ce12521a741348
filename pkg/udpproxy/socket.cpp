// SPDX-License-Identifier: Apache-2.0
// UDP sockets: opening, naming and sending.
#include "socket.h"

#include <unistd.h>

#include "error.h"

namespace udpproxy {

std::expected<int, int> openUdpSocket(const SysCalls& sys, int family) {
  const int fd = sys.socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  return fd;
}

UdpSocket::~UdpSocket() { ::close(fd_); }

std::string UdpSocket::addrs() const {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  std::string text;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0)
    text = addrString(reinterpret_cast<const sockaddr*>(&local));
  if (remote_) text += "->" + remote_->String();
  return text;
}

int UdpSocket::send(const SysCalls& sys, const msghdr& msg) const {
  if (closed()) return errClosed;
  const auto r = retryInterrupted([&] { return sys.sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL); });
  return r >= 0 ? 0 : static_cast<int>(-r);
}

}  // namespace udpproxy
