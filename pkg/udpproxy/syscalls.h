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
  // A read by a ring, of `fd`: what it completed with (its bytes, or 0 for
  // one about to be asked for), or the -errno it is to fail with instead.
  int (*ringRead)(int fd, int result);
  // A send by a ring, of `msg` on `fd`, about to be queued: 0, or the
  // -errno it is to fail with instead.
  int (*ringSend)(int fd, const msghdr* msg);

  // The system's own.
  static const SysCalls& system();
};

}  // namespace udpproxy
