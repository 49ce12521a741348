// SPDX-License-Identifier: Apache-2.0
// The event loop of one thread.
#include "loop.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "replies.h"
#include "session.h"

namespace udpproxy {

Result<std::unique_ptr<Loop>> Loop::make(const SysCalls& sys, Clock clock) {
  auto failure = [](int e) { return std::unexpected(Error{"event loop: " + systemReason(e)}); };
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return failure(errno);
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int e = errno;
    ::close(epoll);
    return failure(e);
  }
  std::unique_ptr<Loop> loop(new (std::nothrow) Loop(sys, clock, epoll, wake));
  if (!loop) {
    ::close(epoll);
    ::close(wake);
    return failure(ENOMEM);
  }
  if (const int e = loop->watch(wake, wakeToken); e != 0) return failure(e);
  return loop;
}

Loop::Loop(const SysCalls& s, Clock c, int epoll, int wake)
    : sys(s), clock(c), replyReads(replyBatch, maxReply, ReceiveBatch::Keep::nothing), epoll_(epoll), wake_(wake) {
  statsText.reserve(512);  // a stats line is at most 390 bytes
}

Loop::~Loop() {
  for (const int t : timers_)
    if (t >= 0) ::close(t);
  ::close(wake_);
  ::close(epoll_);
}

int Loop::watch(int fd, uint64_t token, bool writable) {
  epoll_event e{};
  e.events = EPOLLIN | EPOLLET | (writable ? EPOLLOUT : 0u);
  e.data.u64 = token;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) == 0 ? 0 : errno;
}

int Loop::rewatch(int fd, uint64_t token, bool writable) {
  epoll_event e{};
  e.events = EPOLLIN | EPOLLET | (writable ? EPOLLOUT : 0u);
  e.data.u64 = token;
  return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &e) == 0 ? 0 : errno;
}

void Loop::unwatch(int fd) { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

std::expected<int, int> Loop::addTimer(uint64_t token, std::chrono::nanoseconds period) {
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  const auto ns = period.count();
  itimerspec ticks{};
  ticks.it_interval = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  ticks.it_value = ticks.it_interval;
  if (::timerfd_settime(fd, 0, &ticks, nullptr) != 0 || watch(fd, token) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  timers_[token - pruneToken] = fd;
  return fd;
}

std::span<epoll_event> Loop::wait(bool ready, std::chrono::nanoseconds spin) {
  const int64_t real = monotonicNow();
  // The spin counts from the end of the last round that had work: the reply
  // to what it sent is what the loop waits for.
  if (worked_) lastWork_ = real;
  const int timeout = ready || real - lastWork_ < spin.count() ? 0 : -1;
  const int n = ::epoll_wait(epoll_, events_.data(), maxEvents, timeout);
  worked_ = n > 0;
  const int64_t after = timeout == 0 ? real : monotonicNow();
  now = clock == monotonicNow ? after : clock();
  if (n <= 0) return {};  // nothing yet, or a signal
  return {events_.data(), static_cast<std::size_t>(n)};
}

void Loop::wake() {
  const uint64_t one = 1;
  // Only fails when the counter is full, and then the loop is woken anyway.
  [[maybe_unused]] const auto r = ::write(wake_, &one, sizeof one);
}

void Loop::retire(Session* session) {
  {
    const std::lock_guard lock(retiredMutex_);
    session->nextRetired = retired_;
    retired_ = session;
  }
  wake();
}

void Loop::closeRetired() {
  uint64_t count;
  [[maybe_unused]] const auto r = ::read(wake_, &count, sizeof count);
  Session* list;
  {
    const std::lock_guard lock(retiredMutex_);
    list = std::exchange(retired_, nullptr);
  }
  while (list != nullptr) {
    Session* session = std::exchange(list, list->nextRetired);
    session->nextRetired = nullptr;
    session->retire();
  }
}

}  // namespace udpproxy
