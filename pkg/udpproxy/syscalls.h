// SPDX-License-Identifier: Apache-2.0
// The system calls of the relay's I/O, behind a seam: a test replaces them
// to make a socket fail in ways that loopback never does.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <ctime>

namespace udpproxy {

struct SysCalls {
  int (*socket)(int domain, int type, int protocol);
  int (*connect)(int fd, const sockaddr* addr, socklen_t length);
  ssize_t (*sendmsg)(int fd, const msghdr* msg, int flags);
  int (*sendmmsg)(int fd, mmsghdr* msgs, unsigned count, int flags);
  int (*recvmmsg)(int fd, mmsghdr* msgs, unsigned count, int flags, timespec* timeout);

  // The system's own.
  static const SysCalls& system();
};

}  // namespace udpproxy
