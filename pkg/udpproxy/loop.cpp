// SPDX-License-Identifier: Apache-2.0
// The event loop of one thread, what it reads again and its sessions' lives.
#include "loop.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "replies.h"
#include "route.h"
#include "session.h"

namespace udpproxy {
namespace {

Session* sessionOf(uint64_t token) { return reinterpret_cast<Session*>(token); }
uint64_t tokenOf(const Session& s) { return reinterpret_cast<uint64_t>(&s); }

}  // namespace

Result<std::unique_ptr<Loop>> Loop::make(const SysCalls& sys, Clock clock, bool ring) {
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
  if (ring) {
    auto made = Ring::make();
    if (!made) return std::unexpected(Error{made.error()});
    loop->ring = std::move(*made);
    loop->ringSends = RingSends::make();
    // Everything but the sockets' datagrams comes by the epoll set.
    if (!loop->ring->poll(epoll, 0)) return failure(ENOMEM);
  }
  return loop;
}

Loop::Loop(const SysCalls& s, Clock c, int epoll, int wake)
    : sys(s), clock(c), replyReads(replyBatch, maxReply, ReceiveBatch::Keep::nothing), epoll_(epoll), wake_(wake) {
  statsText.reserve(statsLineMost);
  spare_ = ::eventfd(0, EFD_CLOEXEC);
}

Loop::~Loop() {
  releaseClosed();
  // The ring's requests end before the memory they read and write goes.
  ring.reset();
  ringSends.reset();
  for (const int t : timers_)
    if (t >= 0) ::close(t);
  if (spare_ >= 0) ::close(spare_);
  ::close(wake_);
  ::close(epoll_);
}

int Loop::watch(int fd, uint64_t token, bool writable) {
  // A socket the ring reads is in the epoll set for its writability alone.
  epoll_event e{};
  e.events = (onRing(token) ? 0u : EPOLLIN) | EPOLLET | (writable ? EPOLLOUT : 0u);
  e.data.u64 = token;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) return errno;
  if (!onRing(token)) return 0;
  Receiving& state = token == listenerToken ? listening : sessionOf(token)->loopHold({}).receiving;
  state = {};
  // A loop that stops reads no new socket.
  if (ringEnding_) return 0;
  ring->enter(fd);
  if (!ring->receive(fd, token, token == listenerToken)) {
    ring->leave(fd);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    return ENOMEM;
  }
  state.armed = true;
  return 0;
}

int Loop::rewatch(int fd, uint64_t token, bool writable) {
  epoll_event e{};
  e.events = (onRing(token) ? 0u : EPOLLIN) | EPOLLET | (writable ? EPOLLOUT : 0u);
  e.data.u64 = token;
  return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &e) == 0 ? 0 : errno;
}

void Loop::unwatch(int fd) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  if (ring) ring->leave(fd);
}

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

void Loop::armTimer(uint64_t token, std::chrono::nanoseconds after) {
  const auto ns = std::max<int64_t>(after.count(), 1);
  itimerspec once{};
  once.it_value = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  ::timerfd_settime(timer(token), 0, &once, nullptr);
}

std::span<epoll_event> Loop::wait(bool busy, std::chrono::nanoseconds spin) {
  const int64_t real = monotonicNow();
  // The spin counts from the end of the last round that had work: the reply
  // to what it sent is what the loop waits for.
  if (worked_) lastWork_ = real;
  int timeout = busy || !next_.empty() || eventsDue_ || real - lastWork_ < spin.count() ? 0 : -1;
  if (timeout != 0 && !paused_.empty()) {
    const int64_t left = pauseEnds_ - real;
    timeout = left <= 0 ? 0 : static_cast<int>(left / 1'000'000 + 1);
  }
  int n = 0;
  if (ring) {
    // Spinning costs no system call here: the completions are read where
    // the kernel writes them.
    ring->wait(timeout < 0 ? -1 : int64_t{timeout} * 1'000'000);
  } else {
    n = ::epoll_wait(epoll_, events_.data(), maxEvents, timeout);
    worked_ = n > 0;
  }
  ++round;
  const int64_t after = timeout == 0 ? real : monotonicNow();
  now = clock == monotonicNow ? after : clock();
  if (!paused_.empty() && after >= pauseEnds_) {
    // The pause is over: the failing sockets have their turn this round.
    if (paused_.listener) next_.listener = true;
    if (paused_.draining) next_.draining = true;
    for (Session* s = paused_.take(); s != nullptr;) {
      auto& hold = s->loopHold({});
      Session* next = std::exchange(hold.nextRead, nullptr);
      hold.readState = dueNext;
      next_.append(*s);
      s = next;
    }
  }
  if (n <= 0) return {};  // nothing yet, or a signal
  return {events_.data(), static_cast<std::size_t>(n)};
}

std::span<epoll_event> Loop::events() {
  const int n = ::epoll_wait(epoll_, events_.data(), maxEvents, 0);
  eventsDue_ = n == maxEvents;
  if (n <= 0) return {};
  return {events_.data(), static_cast<std::size_t>(n)};
}

void Loop::arm(uint64_t token, const UdpSocket& socket, Receiving& state) {
  if (state.armed || state.ending || ringEnding_ || socket.closed()) return;
  // A read that fails before it is asked for is told as Loop::read tells
  // one: a second in a row pauses the socket.
  for (int r; (r = sys.ringRead(socket.fd(), 0)) < 0;) {
    socket.logError("read", -r);
    if (++state.failures >= 2) {
      state.failures = 0;
      due(token, duePaused);
      return;
    }
  }
  if (ring->receive(socket.fd(), token, token == listenerToken)) {
    state.armed = true;
  } else {
    // No room to ask now: next round.
    due(token, dueNext);
  }
}

bool Loop::heard(const Ring::Completion& c, Receiving& state, const UdpSocket& socket, ReceiveBatch& batch,
                 unsigned i) {
  bool took = false;
  const int result = c.result > 0 && !state.ending ? sys.ringRead(socket.fd(), c.result) : c.result;
  if (c.result >= 0) {
    if (result >= 0) state.failures = 0;
    // What a read that failed would have read, the next one reads. One for
    // a socket that is going, or that cannot be kept (no memory), is lost,
    // and counted.
    took = !state.ending && ring->take(c, batch, i);
    if (!took && c.buffer >= 0) (&batch == &replyReads ? counters.outDropped : counters.inDropped).add();
  }
  ring->recycle(c.buffer);
  const int e = result < 0 ? -result : 0;
  if (e != 0 && e != ECANCELED && e != ENOBUFS && !state.ending) {
    socket.logError("read", e);
    // An error the system kept for an earlier send (a refusal) is told
    // once, and the socket read again at once; a second in a row is the
    // socket's own, and pauses it.
    bool pause = ++state.failures >= 2;
    if (const int again = pause ? 0 : sys.ringRead(socket.fd(), 0); again < 0) {
      socket.logError("read", -again);
      pause = true;
    }
    if (pause && !state.pausing) {
      state.pausing = true;
      state.failures = 0;
      if (c.more) ring->cancel(c.token);
    }
  }
  if (c.more) return took;
  state.armed = false;
  if (e == ENOBUFS) counters.ringEmpty.add();
  if (state.ending) return took;
  if (std::exchange(state.pausing, false)) {
    due(c.token, duePaused);
  } else {
    arm(c.token, socket, state);
  }
  return took;
}

void Loop::wake() {
  const uint64_t one = 1;
  // Only fails when the counter is full, and then the loop is woken anyway.
  [[maybe_unused]] const auto r = ::write(wake_, &one, sizeof one);
}

void Loop::readLater(uint64_t token) noexcept { due(token, dueNext); }

void Loop::ReadList::append(Session& s) {
  *tail = &s;
  tail = &s.loopHold({}).nextRead;
}

void Loop::due(uint64_t token, ReadState state) noexcept {
  ReadList& list = state == dueNext ? next_ : paused_;
  const bool first = list.empty();
  if (token == listenerToken) {
    if (next_.listener || paused_.listener) return;
    list.listener = true;
  } else if (token == drainingToken) {
    if (next_.draining || paused_.draining) return;
    list.draining = true;
  } else {
    Session& s = *sessionOf(token);
    auto& hold = s.loopHold({});
    if (hold.readState != notDue || !hold.held) return;
    hold.readState = state;
    list.append(s);
  }
  if (state == duePaused && first) pauseEnds_ = monotonicNow() + std::chrono::nanoseconds(failingPause).count();
}

Loop::Due Loop::readDue() {
  // Those that come due while these are read wait for the next round.
  const Due others{next_.listener, next_.draining};
  Session* list = next_.take();
  while (list != nullptr) {
    Session* s = list;
    auto& hold = s->loopHold({});
    list = std::exchange(hold.nextRead, nullptr);
    hold.readState = notDue;
    s->listen();
  }
  return others;
}

void Loop::unlinkRead(Session& session) noexcept {
  auto& hold = session.loopHold({});
  if (hold.readState == notDue) return;
  ReadList& list = hold.readState == dueNext ? next_ : paused_;
  for (Session** at = &list.head; *at != nullptr; at = &(*at)->loopHold({}).nextRead) {
    if (*at != &session) continue;
    *at = hold.nextRead;
    if (list.tail == &hold.nextRead) list.tail = at;
    break;
  }
  hold.nextRead = nullptr;
  hold.readState = notDue;
}

int Loop::adopt(std::shared_ptr<Session> session) {
  Session& s = *session;
  if (const int e = watch(s.conn().fd(), tokenOf(s)); e != 0) return e;
  s.loopHold({}).held = std::move(session);
  return 0;
}

void Loop::retire(Session& session) {
  {
    const std::lock_guard lock(retiredMutex_);
    session.loopHold({}).nextRetired = retired_;
    retired_ = &session;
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
    Session* session = list;
    list = std::exchange(session->loopHold({}).nextRetired, nullptr);
    close(*session);
  }
  releaseClosed();
}

bool Loop::ringHolds(Session& s) noexcept { return s.loopHold({}).receiving.armed || s.sendsOnRing() != 0; }

void Loop::releaseClosed() {
  const bool all = ringDone_ || !ring;
  for (Session** at = &closed_; *at != nullptr;) {
    auto& hold = (*at)->loopHold({});
    if (!all && ringHolds(**at)) {
      at = &hold.nextRetired;
      continue;
    }
    *at = std::exchange(hold.nextRetired, nullptr);
    [[maybe_unused]] const auto last = std::move(hold.held);
  }
  if (spare_ < 0) spare_ = ::eventfd(0, EFD_CLOEXEC);
}

void Loop::endEarly(Session& s) {
  // What it queued on the ring goes before its socket is disconnected.
  if (ring && s.sendsOnRing() != 0) ring->submit();
  s.releasePort();
  retire(s);
}

bool Loop::spendSpare() {
  if (spare_ < 0) return false;
  ::close(std::exchange(spare_, -1));
  return true;
}

void Loop::close(Session& s) {
  auto& hold = s.loopHold({});
  if (!hold.held || hold.receiving.ending) return;
  unwatch(s.conn().fd());
  counters.inDropped.add(s.stopSending());
  unlinkRead(s);
  if (ring && !ringDone_ && ringHolds(s)) {
    // Its ring's completions point at it: it stays until the last. Its
    // descriptor need not, where no other loop holds it (one that does may
    // be about to send on it): the ring holds the socket itself while it
    // must, and the number is free for a new client at once.
    hold.receiving.ending = true;
    if (hold.held.use_count() == 1) s.letGoDescriptor();
    if (hold.receiving.armed) ring->cancel(tokenOf(s));
    hold.nextRetired = closed_;
    closed_ = &s;
    return;
  }
  // The session goes with the loop's hold, unless another loop still
  // relays a datagram of its.
  [[maybe_unused]] const auto last = std::move(hold.held);
}

}  // namespace udpproxy
