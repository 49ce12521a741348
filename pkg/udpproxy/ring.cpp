// SPDX-License-Identifier: Apache-2.0
// A loop's io_uring, its buffers and its registered descriptors.
#include "ring.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "error.h"

namespace udpproxy {
namespace {

// Submission entries, and completions: room for every buffer's datagram
// and each socket's last word besides.
constexpr unsigned submissions = 512;
constexpr unsigned completions = 8 * Ring::buffers;
// The registered descriptors: one slot per descriptor number below this,
// and below the process's limit; a descriptor above goes unregistered.
constexpr unsigned mostFiles = 65536;
constexpr uint16_t bufferGroup = 0;

uint64_t encode(uint64_t token, Ring::Op op) { return token << 2 | static_cast<uint64_t>(op); }

std::string failed(const char* what, int e) { return std::string(what) + ": " + systemReason(e); }

}  // namespace

std::expected<std::unique_ptr<Ring>, std::string> Ring::make() {
  std::unique_ptr<Ring> r(new (std::nothrow) Ring);
  if (!r) return std::unexpected(failed("io_uring", ENOMEM));
  // The kernel's work for what comes in is done when the loop asks for
  // its completions, in one go, not by interrupting it for each datagram:
  // deferred to the loop's own thread (6.1), which alone then uses the
  // ring, enabled there; else run at its next system call (5.19); else
  // as the kernel likes.
  constexpr unsigned ways[] = {
      IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_TASKRUN_FLAG | IORING_SETUP_R_DISABLED,
      IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG, 0};
  io_uring_params p{};
  int e = -EINVAL;
  for (const unsigned way : ways) {
    p = {};
    p.flags = IORING_SETUP_CQSIZE | way;
    p.cq_entries = completions;
    e = io_uring_queue_init_params(submissions, &r->ring_, &p);
    if (e != -EINVAL) break;
  }
  if (e < 0) return std::unexpected(failed("io_uring_setup", -e));
  r->made_ = true;
  r->disabled_ = (p.flags & IORING_SETUP_R_DISABLED) != 0;
  // Overflowing completions are kept by the kernel, not lost, from 5.5 on.
  if ((p.features & IORING_FEAT_NODROP) == 0 || (p.features & IORING_FEAT_EXT_ARG) == 0)
    return std::unexpected(failed("io_uring_setup", ENOSYS));
  const std::size_t ringSize = Ring::buffers * sizeof(io_uring_buf);
  r->memorySize_ = ringSize + Ring::buffers * Ring::bufferSize;
  void* m = ::mmap(nullptr, r->memorySize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return std::unexpected(failed("io_uring buffers", errno));
  r->memory_ = static_cast<std::byte*>(m);
  r->bufRing_ = reinterpret_cast<io_uring_buf_ring*>(r->memory_);
  io_uring_buf_ring_init(r->bufRing_);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<uint64_t>(r->bufRing_);
  reg.ring_entries = Ring::buffers;
  reg.bgid = bufferGroup;
  if (const int e = io_uring_register_buf_ring(&r->ring_, &reg, 0); e < 0) {
    r->bufRing_ = nullptr;
    return std::unexpected(failed("io_uring buffer ring", -e));
  }
  const int mask = io_uring_buf_ring_mask(Ring::buffers);
  for (unsigned i = 0; i < Ring::buffers; ++i)
    io_uring_buf_ring_add(r->bufRing_, r->memory_ + ringSize + i * Ring::bufferSize, Ring::bufferSize,
                          static_cast<unsigned short>(i), mask, static_cast<int>(i));
  io_uring_buf_ring_advance(r->bufRing_, Ring::buffers);
  // A table as large as the descriptors the process may have, to a bound;
  // without one (a kernel before 5.19) every descriptor goes unregistered.
  rlimit files{};
  unsigned wanted = mostFiles;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) wanted = static_cast<unsigned>(std::min<rlim_t>(files.rlim_cur, wanted));
  if (io_uring_register_files_sparse(&r->ring_, wanted) == 0) r->files_ = wanted;
  r->withSenders_.msg_namelen = sizeof(sockaddr_in6);
  r->withSenders_.msg_controllen = ReceiveBatch::controlSpace;
  r->bare_.msg_controllen = ReceiveBatch::controlSpace;
  return r;
}

std::expected<void, std::string> Ring::works() {
  auto ring = make();
  if (!ring) return std::unexpected(ring.error());
  auto& r = **ring;
  if (!r.start()) return std::unexpected(failed("io_uring enabling", errno));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(failed("io_uring probe", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  std::string why;
  const char byte = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    why = failed("io_uring probe", errno);
  } else if (r.enter(fd), !r.receive(fd, 1, true)) {
    why = failed("io_uring probe", ENOMEM);
  } else if (::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) != 1) {
    why = failed("io_uring probe's datagram", errno);
  } else {
    // A kernel before 6.0 ends the receive at once (EINVAL): it has no
    // multishot receive.
    Completion seen{0, Op::other, -ETIMEDOUT, false, -1};
    for (int i = 0; i < 100 && seen.op != Op::receive; ++i) {
      r.wait(std::chrono::nanoseconds(std::chrono::milliseconds(10)).count());
      r.reap(1, [&](const Completion& c) { seen = c; });
    }
    if (seen.result < 0) {
      why = failed("multishot receive", -seen.result);
    } else if (!seen.more) {
      why = failed("multishot receive", EOPNOTSUPP);
    }
  }
  ::close(fd);
  if (!why.empty()) return std::unexpected(why);
  return {};
}

bool Ring::start() {
  if (!disabled_) return true;
  // io_uring_register(2) itself: this liburing declares the call but does
  // not export it.
  if (::syscall(__NR_io_uring_register, ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) != 0) return false;
  disabled_ = false;
  owner_ = std::this_thread::get_id();
  return true;
}

Ring::~Ring() {
  if (!made_) return;
  // Every request ended before the buffers it writes into go, where this
  // thread may still use the ring: one never enabled ran none, and the
  // loop's own thread ended its own when it stopped.
  const bool usable = !disabled_ && (owner_ == std::thread::id{} || owner_ == std::this_thread::get_id());
  if (outstanding_ != 0 && usable) {
    cancelAll();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (outstanding_ != 0 && std::chrono::steady_clock::now() < end) {
      wait(std::chrono::nanoseconds(std::chrono::milliseconds(10)).count());
      reap(completions, [](const Completion&) {});
    }
  }
  // A ring never enabled has no owner yet, and lets go here.
  if (usable || disabled_) forget();
  io_uring_queue_exit(&ring_);
  if (memory_ != nullptr && outstanding_ == 0) ::munmap(memory_, memorySize_);
}

io_uring_sqe* Ring::sqe() {
  io_uring_sqe* s = io_uring_get_sqe(&ring_);
  if (s != nullptr) return s;
  // The queue is full: what waits goes now.
  io_uring_submit(&ring_);
  return io_uring_get_sqe(&ring_);
}

bool Ring::receive(int fd, uint64_t token, bool senders) {
  io_uring_sqe* s = sqe();
  if (s == nullptr) return false;
  const bool registered = fixed(fd);
  io_uring_prep_recvmsg_multishot(s, fd, senders ? &withSenders_ : &bare_, 0);
  if (registered) s->flags |= IOSQE_FIXED_FILE;
  s->flags |= IOSQE_BUFFER_SELECT;
  s->buf_group = bufferGroup;
  io_uring_sqe_set_data64(s, encode(token, Op::receive));
  ++outstanding_;
  return true;
}

bool Ring::send(int fd, const msghdr* msg, uint64_t token) {
  io_uring_sqe* s = sqe();
  if (s == nullptr) return false;
  // A full socket fails the send, as a send of the epoll engine would, so
  // that its datagrams wait in the sender's queue, in order.
  io_uring_prep_sendmsg(s, fd, msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (fixed(fd)) s->flags |= IOSQE_FIXED_FILE;
  io_uring_sqe_set_data64(s, encode(token, Op::send));
  ++outstanding_;
  return true;
}

void Ring::submit() {
  if (io_uring_sq_ready(&ring_) != 0) io_uring_submit(&ring_);
}

void Ring::cancel(uint64_t token) {
  io_uring_sqe* s = sqe();
  if (s == nullptr) return;
  io_uring_prep_cancel64(s, encode(token, Op::receive), 0);
  io_uring_sqe_set_data64(s, encode(0, Op::other));
}

void Ring::forget() {
  if (files_ == 0) return;
  io_uring_submit(&ring_);
  if (io_uring_unregister_files(&ring_) == 0) files_ = 0;
}

void Ring::cancelAll() {
  io_uring_sqe* s = sqe();
  if (s == nullptr) return;
  io_uring_prep_cancel64(s, 0, IORING_ASYNC_CANCEL_ANY);
  io_uring_sqe_set_data64(s, encode(0, Op::other));
}

bool Ring::poll(int fd, uint64_t token) {
  io_uring_sqe* s = sqe();
  if (s == nullptr) return false;
  io_uring_prep_poll_multishot(s, fd, POLLIN);
  io_uring_sqe_set_data64(s, encode(token, Op::poll));
  ++outstanding_;
  return true;
}

void Ring::enter(int fd) {
  if (!fixed(fd)) return;
  io_uring_submit(&ring_);
  if (io_uring_register_files_update(&ring_, static_cast<unsigned>(fd), &fd, 1) != 1) return;
}

void Ring::leave(int fd) {
  if (!fixed(fd)) return;
  // What was queued on the descriptor is issued before its slot empties,
  // and so cannot reach another socket entered there later.
  io_uring_submit(&ring_);
  int none = -1;
  (void)io_uring_register_files_update(&ring_, static_cast<unsigned>(fd), &none, 1);
}

void Ring::wait(int64_t timeout) {
  io_uring_cqe* cqe;
  if (timeout == 0) {
    // A system call only when there is something to submit, or work the
    // kernel holds for this thread (what came in), or completions it kept
    // aside for want of room.
    const unsigned flags = __atomic_load_n(ring_.sq.kflags, __ATOMIC_RELAXED);
    if (io_uring_sq_ready(&ring_) != 0 || (flags & (IORING_SQ_TASKRUN | IORING_SQ_CQ_OVERFLOW)) != 0)
      (void)io_uring_submit_and_get_events(&ring_);
    return;
  }
  if (timeout < 0) {
    (void)io_uring_submit_and_wait(&ring_, 1);
    return;
  }
  __kernel_timespec ts{timeout / 1'000'000'000, timeout % 1'000'000'000};
  (void)io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &ts, nullptr);
}

Ring::Completion Ring::completion(const io_uring_cqe& cqe) const {
  const uint64_t data = io_uring_cqe_get_data64(&cqe);
  Completion c{data >> opBits, static_cast<Op>(data & ((1u << opBits) - 1)), cqe.res,
               (cqe.flags & IORING_CQE_F_MORE) != 0, -1};
  if (cqe.flags & IORING_CQE_F_BUFFER) c.buffer = static_cast<int>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
  return c;
}

void Ring::settle(const io_uring_cqe& cqe) {
  const auto op = static_cast<Op>(io_uring_cqe_get_data64(&cqe) & ((1u << opBits) - 1));
  if (op != Op::other && (cqe.flags & IORING_CQE_F_MORE) == 0 && outstanding_ != 0) --outstanding_;
}

bool Ring::take(const Completion& c, ReceiveBatch& batch, unsigned i) const {
  if (c.buffer < 0 || c.result <= 0) return false;
  auto* buf = memory_ + Ring::buffers * sizeof(io_uring_buf) + static_cast<std::size_t>(c.buffer) * Ring::bufferSize;
  const bool senders = batch.keepsSenders();
  msghdr h = senders ? withSenders_ : bare_;
  auto* out = io_uring_recvmsg_validate(buf, c.result, &h);
  if (out == nullptr) return false;
  const auto* name = static_cast<const std::byte*>(io_uring_recvmsg_name(out));
  const ReceiveBatch::Read read{name,
                                out->namelen,
                                name + h.msg_namelen,
                                std::min<std::size_t>(out->controllen, h.msg_controllen),
                                static_cast<const std::byte*>(io_uring_recvmsg_payload(out, &h)),
                                io_uring_recvmsg_payload_length(out, c.result, &h),
                                static_cast<int>(out->flags)};
  return batch.put(i, read);
}

void Ring::recycle(int buffer) {
  if (buffer < 0) return;
  auto* buf = memory_ + Ring::buffers * sizeof(io_uring_buf) + static_cast<std::size_t>(buffer) * Ring::bufferSize;
  io_uring_buf_ring_add(bufRing_, buf, Ring::bufferSize, static_cast<unsigned short>(buffer),
                        io_uring_buf_ring_mask(Ring::buffers), static_cast<int>(recycled_));
  ++recycled_;
}

uint32_t Ring::lostSince(uint32_t& seen) const {
  const uint32_t total = *ring_.cq.koverflow;
  return total - std::exchange(seen, total);
}

}  // namespace udpproxy
