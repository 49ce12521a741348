// SPDX-License-Identifier: Apache-2.0
// The system's own calls behind the I/O seam.
#include "syscalls.h"

#include <time.h>

#include "clock.h"

namespace udpproxy {

namespace {

int asRead(int, int result) { return result; }
int asSent(int, const msghdr*) { return 0; }

}  // namespace

const SysCalls& SysCalls::system() {
  static constexpr SysCalls calls{::socket, ::connect, ::sendmsg, ::sendmmsg, ::recvmmsg, asRead, asSent};
  return calls;
}

int64_t monotonicNow() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace udpproxy
