// SPDX-License-Identifier: Apache-2.0
// The relay's start and its loops: what each event is for, and the road of a
// client's datagram from the listening socket to its session.
#include "udpproxy.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>
#include <thread>
#include <utility>

#include "cpus.h"
#include "listener.h"
#include "log.h"
#include "replies.h"
#include "selfloop.h"

namespace udpproxy {
namespace {

// The largest datagram relayed from a client; the rest of a longer one is
// lost.
constexpr std::size_t maxRequest = 2048;
// Datagrams taken from the listening socket by one system call.
constexpr unsigned receiveBatch = 64;
// Batches read per wake-up before the loop lets its sessions run.
constexpr int receiveRounds = 8;

// A timer's ticks since it was last read; more than one is dropped, so the
// work it paces never piles up.
void takeTick(int timer) {
  uint64_t ticks;
  [[maybe_unused]] const auto r = ::read(timer, &ticks, sizeof ticks);
}

}  // namespace

Client::Client(UdpAddr l, UdpAddr r, Options options, std::vector<std::unique_ptr<Loop>> loops)
    : loops_(std::move(loops)), options_(std::move(options)), laddr(std::move(l)), raddr(std::move(r)) {}

Client::~Client() {
  // Sessions and sockets go before the loops they are registered with.
  closeAll();
  proxyConn.reset();
  for (auto& loop : loops_) loop.reset();
}

Result<std::unique_ptr<Client>> New(std::string_view port, std::string_view target, Options options) {
  auto laddr = resolveUdpAddr(port);
  if (!laddr) return std::unexpected(laddr.error());
  auto raddr = resolveUdpAddr(target);
  if (!raddr) return std::unexpected(raddr.error());
  const unsigned threads = options.threads != 0 ? options.threads : usableThreads();
  // Each loop's descriptors are made now, so that a relay short of
  // descriptors later cannot fail to make them in the middle of serving.
  std::vector<std::unique_ptr<Loop>> loops;
  for (unsigned i = 0; i < threads; ++i) {
    auto loop = Loop::make(*options.sys, options.clock);
    if (!loop) {
      if (loops.empty()) return std::unexpected(loop.error());
      break;
    }
    loops.push_back(std::move(*loop));
  }
  return std::make_unique<Client>(std::move(*laddr), std::move(*raddr), std::move(options), std::move(loops));
}

Result<void> Client::ListenAndServe() {
  auto conn = listenUdp(*options_.sys, laddr);
  if (!conn) return std::unexpected(conn.error());
  proxyConn = std::move(*conn);
  const UdpAddr bound = boundAddr(*proxyConn);
  port_ = bound.port();
  if (reachesItself(laddr, port_, raddr))
    return std::unexpected(Error{"target " + raddr.String() + ": the relay's own listening address"});

  // A loop without a socket, or without a thread, would leave clients that
  // reach it unserved: it goes, with its socket, before anyone is served.
  loops_.resize(1 + shareListening(*options_.sys, *proxyConn, std::span(loops_).subspan(1)));
  const auto keep = laddr.isUnspecified() ? ReceiveBatch::Keep::sendersAndDestinations : ReceiveBatch::Keep::senders;
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    auto& loop = *loops_[i];
    loop.listener = i == 0 ? proxyConn.get() : loop.sharedConn.get();
    loop.replies = std::make_unique<ReplyBatch>(loop, *loop.listener);
    loop.requests = std::make_unique<ReceiveBatch>(receiveBatch, maxRequest, keep);
    if (const int e = loop.watch(loop.listener->fd(), listenerToken); e != 0)
      return std::unexpected(socketError("listen", laddr.String(), e));
  }
  auto& first = *loops_[0];
  pruner_ = &first;
  auto prune = first.addTimer(pruneToken, options_.sweepInterval);
  if (!prune) return std::unexpected(Error{"pruner: " + systemReason(prune.error())});
  if (options_.onStatus) {
    if (auto status = first.addTimer(statusToken, options_.statusInterval); !status)
      return std::unexpected(Error{"status: " + systemReason(status.error())});
  }

  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    try {
      threads.emplace_back([this, &loop = *loops_[i]] { serve(loop); });
    } catch (const std::system_error&) {
      loops_.resize(i);
      break;
    }
  }
  if (options_.onListening) options_.onListening(bound);
  serve(first);
  for (auto& t : threads) t.join();
  return {};
}

void Client::Stop() {
  for (auto& loop : loops_) {
    loop->stopping.store(true, std::memory_order_relaxed);
    loop->wake();
  }
}

Stats Client::stats() const {
  Stats s;
  for (const auto& loop : loops_) loop->counters.addTo(s);
  {
    const std::shared_lock lock(mutex);
    s.sessions = sessions.size();
  }
  s.logDropped = logDropped();
  return s;
}

void Client::logStats() {
  auto& first = *loops_[0];
  first.statsWanted.store(true, std::memory_order_relaxed);
  first.wake();
}

void Client::serve(Loop& loop) {
  while (!loop.stopping.load(std::memory_order_relaxed)) {
    // Only an allocation can throw: it costs the work it was for, never
    // the loop.
    bool woken = false;
    const bool sweeping = &loop == pruner_ && sweep_.running;
    for (const auto& e : loop.wait(sweeping || loop.listenerAgain || !loop.readAgain.empty(), options_.spin)) {
      try {
        woken |= dispatch(loop, e);
      } catch (const std::exception&) {
        // The socket may still hold datagrams, and its event has been had.
        if (e.data.u64 == listenerToken) loop.listenerAgain = true;
        if (e.data.u64 > lastToken) reinterpret_cast<Session*>(e.data.u64)->readLater();
      }
    }
    endRound(loop, woken, sweeping);
  }
}

void Client::endRound(Loop& loop, bool woken, bool sweeping) {
  try {
    readAgain(loop);
  } catch (const std::exception&) {
  }
  try {
    loop.replies->flush();
  } catch (const std::exception&) {
  }
  try {
    // Sessions close only now, when no datagram of the round refers to
    // them any more.
    if (woken) wakeUp(loop);
    if (sweeping) sweepSome();
  } catch (const std::exception&) {
  }
}

bool Client::dispatch(Loop& loop, const epoll_event& e) {
  const bool readable = (e.events & (EPOLLIN | EPOLLERR)) != 0;
  switch (e.data.u64) {
    case listenerToken:
      if (e.events & EPOLLOUT) loop.replies->writable();
      if (readable) receive(loop);
      return false;
    case wakeToken:
      return true;
    case pruneToken:
      takeTick(loop.timer(pruneToken));
      pruneSessions();
      return false;
    case statusToken:
      takeTick(loop.timer(statusToken));
      options_.onStatus(stats());
      return false;
    default: {
      auto* session = reinterpret_cast<Session*>(e.data.u64);
      if (e.events & EPOLLOUT) session->writable();
      if (readable) session->listen();
      return false;
    }
  }
}

void Client::readAgain(Loop& loop) {
  if (loop.listenerAgain) receive(loop);
  // Each reader whose turn ended with replies still queued reads on; one
  // that still has more puts itself back. The two lists trade places, so
  // that neither is made anew each round.
  loop.reading.clear();
  loop.reading.swap(loop.readAgain);
  for (Session* s : loop.reading) s->listen();
}

void Client::wakeUp(Loop& loop) {
  loop.closeRetired();
  if (loop.statsWanted.exchange(false, std::memory_order_relaxed)) {
    statsLine(stats(), loop.statsText);
    logLine(loop.statsText);
  }
}

void Client::receive(Loop& loop) {
  loop.listenerAgain = false;
  auto& batch = *loop.requests;
  for (int round = 0; round < receiveRounds; ++round) {
    auto n = batch.read(loop.sys, loop.listener->fd());
    if (!n) {
      if (n.error() == EAGAIN) return;
      logLine(socketError("read", loop.listener->addrs(), n.error()).description);
      continue;
    }
    forward(loop, *n);
    if (*n < batch.count()) return;
  }
  // More are probably queued: read on once the loop's sessions had a turn.
  loop.listenerAgain = true;
}

void Client::forward(Loop& loop, unsigned n) {
  auto& batch = *loop.requests;
  // The sessions of the batch's clients, looked up together. A session of
  // another loop is held until its datagrams are sent; this loop's own stay
  // until the round is over.
  std::array<Session*, receiveBatch> owner{};
  std::array<std::shared_ptr<Session>, receiveBatch> held;
  {
    const std::shared_lock lock(mutex);
    for (unsigned i = 0; i < n; ++i) {
      char keyText[maxAddrText];
      auto it = sessions.find(formatAddr(batch.sender(i), keyText));
      if (it == sessions.end()) continue;
      owner[i] = it->second.get();
      if (&owner[i]->loop != &loop) held[i] = it->second;
    }
  }
  for (unsigned i = 0; i < n; ++i) {
    if (batch.cut(i)) loop.counters.inCut.add();
    if (owner[i]) continue;
    try {
      owner[i] = sessionFor(loop, batch, i, held[i]);
    } catch (const std::bad_alloc&) {
      // No memory for the new session, or for its failure's line.
      loop.counters.inDropped.add();
    }
  }
  // Each client's datagrams go together, in the order they came.
  std::array<Datagram, SegmentRun::maxSegments> mine;
  for (unsigned i = 0; i < n; ++i) {
    Session* session = owner[i];
    if (!session) continue;
    std::size_t count = 0;
    for (unsigned j = i; j < n; ++j) {
      if (owner[j] != session) continue;
      owner[j] = nullptr;
      if (auto d = batch.take(j)) {
        mine[count++] = std::move(d);
      } else {
        loop.counters.inDropped.add();
      }
    }
    if (count != 0) (void)session->proxyTo(std::span(mine.data(), count), loop);
  }
}

}  // namespace udpproxy
