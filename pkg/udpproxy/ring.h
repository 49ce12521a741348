// SPDX-License-Identifier: Apache-2.0
// One loop's io_uring: multishot receives on its sockets into a ring of
// buffers the kernel picks from, its descriptors registered, and the poller
// of everything else (timers, wake-ups, writability) watched as one file.
#pragma once

#include <liburing.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "receive.h"
#include "rules.h"

namespace udpproxy {

class Ring {
 public:
  // Buffers per ring, and the size of each: a datagram of the longest
  // kept, with the sender's address and what it came with in front, fits.
  static constexpr unsigned buffers = 1024;
  static constexpr std::size_t bufferSize = 2304;
  static_assert(sizeof(io_uring_recvmsg_out) + sizeof(sockaddr_in6) + ReceiveBatch::controlSpace + maxRequest <=
                bufferSize);

  // What a completion is of.
  enum class Op : uint8_t { receive, poll, send, other };
  struct Completion {
    uint64_t token;
    Op op;
    int result;  // bytes, or -errno
    bool more;   // the request goes on
    int buffer;  // the buffer it filled, or -1
  };

  // A ring with its buffers and its table of descriptors; the reason it
  // cannot be had otherwise.
  static std::expected<std::unique_ptr<Ring>, std::string> make();
  // Whether this process can serve on rings at all: a ring made, and a
  // multishot receive into its buffers seen to work on a real socket. The
  // reason, where it cannot (an older kernel, io_uring disabled or refused
  // by a seccomp filter, too little locked memory).
  static std::expected<void, std::string> works();
  // Has the calling thread the one that uses the ring from now on, where
  // the kernel holds it to one. False when it cannot be enabled.
  bool start();
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring();

  // Queues a multishot receive on `fd` whose completions point at `token`,
  // keeping the senders' addresses when `senders`. False when nothing could
  // be queued.
  bool receive(int fd, uint64_t token, bool senders);
  // Queues the end of the receive of `token`; its last completion says it
  // has ended.
  void cancel(uint64_t token);
  // Queues a send of `msg` (which must stay until its completion) on `fd`,
  // its completion pointing at `token`. False when nothing could be queued.
  bool send(int fd, const msghdr* msg, uint64_t token);
  // Submits what was queued, without waiting.
  void submit();
  // Lets go of every registered descriptor, on the ring's own thread once
  // its requests have ended: the sockets go as their owners close them,
  // not when the kernel gets round to the ring (a listening socket must
  // leave its port's group at once, for the next process of a restart).
  void forget();
  // Queues the end of every request.
  void cancelAll();
  // Watches `fd` for reading, its completions pointing at `token`.
  bool poll(int fd, uint64_t token);
  // Enters `fd` in the table of registered descriptors, or takes it out:
  // what was queued before goes first, on the descriptor it was queued for.
  void enter(int fd);
  void leave(int fd);

  // Submits what was queued, and waits for a completion up to `timeout`
  // nanoseconds (none: 0; without end: negative).
  void wait(int64_t timeout);
  // Up to `most` completions, each handed to `each`; returns how many.
  template <typename Each>
  unsigned reap(unsigned most, Each each);
  // Copies the datagram a receive's completion holds into slot `i` of
  // `batch`. False when what it holds is not a datagram.
  bool take(const Completion& c, ReceiveBatch& batch, unsigned i) const;
  // Gives a completion's buffer back to the kernel.
  void recycle(int buffer);
  // Completions the kernel had no room for, and so lost, since last asked.
  uint32_t lostSince(uint32_t& seen) const;
  // Receives and watches still going on.
  unsigned outstanding() const { return outstanding_; }

 private:
  static constexpr uint64_t opBits = 2;
  io_uring_sqe* sqe();
  void settle(const io_uring_cqe& cqe);
  Completion completion(const io_uring_cqe& cqe) const;
  bool fixed(int fd) const { return fd >= 0 && static_cast<unsigned>(fd) < files_; }

  io_uring ring_{};
  bool made_ = false;
  bool disabled_ = false;    // made for one thread, not yet started on it
  std::thread::id owner_{};  // the thread it was started on
  io_uring_buf_ring* bufRing_ = nullptr;
  std::byte* memory_ = nullptr;  // the buffers, then their ring
  std::size_t memorySize_ = 0;
  unsigned recycled_ = 0;  // buffers given back, not yet told to the kernel
  unsigned files_ = 0;     // slots in the table of registered descriptors
  unsigned outstanding_ = 0;
  // What every multishot receive is read with: its lengths alone count.
  msghdr withSenders_{};
  msghdr bare_{};
};

template <typename Each>
unsigned Ring::reap(unsigned most, Each each) {
  // Only what the kernel has written: the work it has yet to do for what
  // came in is done in wait(), before the round reads its clock, so that
  // no datagram of a round came after the time the round judges by.
  unsigned n = 0;
  while (n < most) {
    const unsigned head = *ring_.cq.khead;
    if (head == __atomic_load_n(ring_.cq.ktail, __ATOMIC_ACQUIRE)) break;
    const io_uring_cqe& cqe = ring_.cq.cqes[head & ring_.cq.ring_mask];
    const Completion c = completion(cqe);
    settle(cqe);
    io_uring_cq_advance(&ring_, 1);
    ++n;
    if (c.op != Op::other) each(c);
  }
  if (recycled_ != 0) io_uring_buf_ring_advance(bufRing_, static_cast<int>(std::exchange(recycled_, 0)));
  return n;
}

}  // namespace udpproxy
