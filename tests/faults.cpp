// SPDX-License-Identifier: Apache-2.0
// System calls that fail on demand.
#include "faults.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace testing_support::faults {
namespace {

// One plan per kind of call. `times` is the switch: at zero the other two fields are ignored, and
// a negative value is never counted down, so the failures last until it is set anew.
struct Plan {
  std::atomic<int> after{0};
  std::atomic<int> times{0};
  std::atomic<int> error{0};
};

Plan plans[callKinds];
std::atomic<int> calls_[callKinds];
std::atomic<int> messageAt{-1};
std::atomic<int> messageError{0};
std::atomic<int> messagesSeen{0};

// Whether this call of `kind` is one to fail; sets errno when it is.
bool failing(Call kind) {
  // Counted before the plan is looked at, so that `made` includes the calls that fail.
  ++calls_[kind];
  auto& p = plans[kind];
  if (p.times.load() == 0) return false;
  if (p.after.load() > 0) {
    // With `after` 2 and `times` 1, two calls pass and the third fails.
    --p.after;
    return false;
  }
  if (p.times.load() > 0) --p.times;
  errno = p.error.load();
  return true;
}

int socketCall_(int domain, int type, int protocol) {
  return failing(socketCall) ? -1 : ::socket(domain, type, protocol);
}
int connectCall_(int fd, const sockaddr* addr, socklen_t length) {
  return failing(connectCall) ? -1 : ::connect(fd, addr, length);
}
// Whether the next message sent is the one to fail, counting it.
bool messageFails() {
  const int seen = messagesSeen++;
  if (messageAt.load() != seen) return false;
  messageAt = -1;
  errno = messageError.load();
  return true;
}
ssize_t sendmsgCall_(int fd, const msghdr* msg, int flags) {
  // A call failed by its plan stops here and uses up no message number.
  if (failing(sendmsgCall) || messageFails()) return -1;
  return ::sendmsg(fd, msg, flags);
}
int sendmmsgCall_(int fd, mmsghdr* msgs, unsigned count, int flags) {
  if (failing(sendmmsgCall)) return -1;
  const int at = messageAt.load();
  const int seen = messagesSeen.load();
  if (at >= seen && at < seen + static_cast<int>(count)) {
    // With `at` 1, none seen and three messages, only the first goes and 1 is returned. A next
    // call with the other two finds `before` 0 and fails.
    const int before = at - seen;
    if (before > 0) {
      const int r = ::sendmmsg(fd, msgs, static_cast<unsigned>(before), flags);
      if (r > 0) messagesSeen += r;
      return r;
    }
    ++messagesSeen;
    messageAt = -1;
    errno = messageError.load();
    return -1;
  }
  const int r = ::sendmmsg(fd, msgs, count, flags);
  // Counts only what was sent; the rest of a partial send is numbered when sent again.
  if (r > 0) messagesSeen += r;
  return r;
}
int recvmmsgCall_(int fd, mmsghdr* msgs, unsigned count, int flags, timespec* timeout) {
  return failing(recvmmsgCall) ? -1 : ::recvmmsg(fd, msgs, count, flags, timeout);
}

// A ring's read fails as a recvmmsg would: the same plan, counted alike.
int ringReadCall_(int, int result) { return failing(recvmmsgCall) ? -errno : result; }
// A ring's send fails as a sendmsg would, before it is queued.
int ringSendCall_(int, const msghdr*) { return failing(sendmsgCall) || messageFails() ? -errno : 0; }

}  // namespace

const udpproxy::SysCalls& calls() {
  static constexpr udpproxy::SysCalls seam{socketCall_,   connectCall_,  sendmsgCall_, sendmmsgCall_,
                                           recvmmsgCall_, ringReadCall_, ringSendCall_};
  return seam;
}

void fail(Call kind, int error, int after, int times) {
  auto& p = plans[kind];
  p.error = error;
  p.after = after;
  // Set last: a thread that finds an idle plan switched on also finds its error and `after`.
  p.times = times;
}

void failMessage(int at, int error) {
  messageError = error;
  messagesSeen = 0;
  // Armed last, once the count is back at zero.
  messageAt = at;
}

void reset() {
  for (auto& p : plans) p.times = 0;
  for (auto& c : calls_) c = 0;
  messageAt = -1;
}

int made(Call kind) { return calls_[kind].load(); }

}  // namespace testing_support::faults
