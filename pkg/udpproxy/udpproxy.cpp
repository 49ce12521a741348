// SPDX-License-Identifier: Apache-2.0
// The relay's start and its loops: what each event is for, and the road of a
// client's datagram from the listening socket to its session.
#include "udpproxy.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <latch>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "cpus.h"
#include "listener.h"
#include "log.h"
#include "offload.h"
#include "replies.h"
#include "selfloop.h"

namespace udpproxy {
namespace {

// Datagrams taken from the listening socket by one system call.
constexpr unsigned receiveBatch = 64;
// Batches read per wake-up before the loop lets its sessions run.
constexpr int receiveRounds = 8;
static_assert(receiveBatch <= Sender::maxBatch, "a client's datagrams of a batch go in one send");

// A timer's ticks since it was last read; more than one is dropped, so the
// work it paces never piles up.
void takeTick(int timer) {
  uint64_t ticks;
  [[maybe_unused]] const auto r = ::read(timer, &ticks, sizeof ticks);
}

}  // namespace

Client::Client(UdpAddr l, UdpAddr r, Options options, std::vector<std::unique_ptr<Loop>> loops)
    : loops_(std::move(loops)),
      options_(std::move(options)),
      laddr(std::move(l)),
      raddr(std::move(r)),
      raddrText_(raddr.String()) {}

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
  // Sockets that the service's last process handed in. Its listening
  // sockets keep, for as long as they live, the address filters of the
  // cgroup they were made in: this process binds its own beside them, on
  // the same port, so that the unit's lists of now apply, and reads what
  // they queued meanwhile before it closes them. Where it cannot, they
  // serve as they are.
  const bool handedIn = !options_.handedIn.empty();
  TakenBack taken = takeBackHandedIn();
  // The earlier process's shortage, as though room was wanted just now.
  if (taken.shortageSince != 0)
    shortageTime_.takeBack(std::clamp<int64_t>(taken.shortageSince, 1, taken.now), taken.now);
  const std::size_t kept = adoptListeners(taken);
  releaseHandedIn(handedIn);
  auto stored = kept != 0 ? listenAnew(kept) : std::vector<std::unique_ptr<UdpSocket>>{};
  const bool anew = !stored.empty();
  if (kept == 0) {
    auto conn = listenUdp(*options_.sys, laddr);
    if (!conn) return std::unexpected(conn.error());
    proxyConn = std::move(*conn);
  }
  const UdpAddr bound = boundAddr(*proxyConn);
  port_ = bound.port();
  if (reachesItself(laddr, port_, raddr))
    return std::unexpected(Error{"target " + raddr.String() + ": the relay's own listening address"});
  if (options_.offload) startOffload();

  // A loop without a socket would leave the clients that reach it unserved,
  // so it goes now; so does one without a thread, below, with its socket.
  const std::size_t own = anew ? 1 : std::max<std::size_t>(kept, 1);
  loops_.resize(own + shareListening(*options_.sys, *proxyConn, std::span(loops_).subspan(own)));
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
  if (auto tell = first.addTimer(tellToken, {}); !tell)
    return std::unexpected(Error{"log: " + systemReason(tell.error())});
  if (options_.onStatus) {
    if (auto status = first.addTimer(statusToken, options_.statusInterval); !status)
      return std::unexpected(Error{"status: " + systemReason(status.error())});
  }

  // The threads start before the loops are given what was handed in, and
  // serve once they have it: a loop that gets no thread goes before any
  // session or socket to drain is put on it, and the sessions of its old
  // index go to the loops that serve. Each loop takes back its sessions on
  // its own thread, beside the others (a restart's ten thousand sockets'
  // checks and registrations), and none serves before all have: a client
  // whose session another loop has yet to take would get a new one.
  std::latch ready(1);
  std::optional<std::latch> adopted;
  std::atomic<unsigned> adoptedSessions{0}, closed{0};
  std::vector<std::thread> threads;
  try {
    threads.reserve(loops_.size() - 1);
  } catch (const std::bad_alloc&) {
    loops_.resize(1);
  }
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    bool started = false;
    try {
      started = options_.startThread(threads.emplace_back(),
                                     [this, &loop = *loops_[i], &ready, &adopted, &adoptedSessions, &closed, &taken] {
                                       ready.wait();
                                       const auto mine = adoptSessions(loop, taken);
                                       adoptedSessions += mine.sessions;
                                       closed += mine.closed;
                                       adopted->arrive_and_wait();
                                       serve(loop);
                                     });
    } catch (const std::bad_alloc&) {
    }
    if (!started) {
      threads.pop_back();
      loops_.resize(i);
      break;
    }
  }
  drainStored(std::move(stored), taken);
  adopted.emplace(static_cast<std::ptrdiff_t>(loops_.size()));
  ready.count_down();
  const auto mine = adoptSessions(first, taken);
  adoptedSessions += mine.sessions;
  closed += mine.closed;
  adopted->arrive_and_wait();
  keepListeners({adoptedSessions.load(), closed.load() + taken.closed}, handedIn);
  settled_.store(true, std::memory_order_release);
  if (options_.onListening) options_.onListening(bound);
  serve(first);
  for (auto& t : threads) t.join();
  // Every session looked at, so that what was entered before the stop is
  // relayed in the kernel after it, and handed over as it stands.
  if (offload_) offload_->settle();
  return {};
}

bool startSystemThread(std::thread& thread, std::function<void()> run) {
  try {
    thread = std::thread(std::move(run));
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void Client::Stop() {
  for (auto& loop : loops_) {
    loop->stopping.store(true, std::memory_order_relaxed);
    loop->wake();
  }
}

Stats Client::stats() const {
  Stats s;
  if (settled_.load(std::memory_order_acquire)) {
    for (const auto& loop : loops_) loop->counters.addTo(s);
    if (offload_) offload_->addTo(s);
  }
  s.sessions = table_.size();
  s.logDropped = logDropped();
  return s;
}

void Client::logStats() {
  auto& first = *loops_[0];
  first.statsWanted.store(true, std::memory_order_relaxed);
  first.wake();
}

void Client::serve(Loop& loop) {
  // What clients sent before the restart goes before what they send now,
  // its sessions stamped with the time it is read.
  if (!loop.draining.empty()) {
    loop.now = loop.clock();
    drain(loop);
  }
  while (!loop.stopping.load(std::memory_order_relaxed)) {
    bool woken = false;
    const bool sweeping = &loop == pruner_ && sweep_.running;
    for (const auto& e : loop.wait(sweeping, options_.spin)) {
      try {
        woken |= dispatch(loop, e);
      } catch (const std::bad_alloc&) {
        // Only a caller's callback allocates here, and it costs that call.
        // A socket whose read it cut short still holds datagrams, and its
        // event has been had: it is read again next round.
        if (e.data.u64 == listenerToken || e.data.u64 > lastToken) loop.readLater(e.data.u64);
      }
    }
    endRound(loop, woken, sweeping);
  }
}

void Client::endRound(Loop& loop, bool woken, bool sweeping) {
  // The sockets whose turn was cut short, then the round's replies; sessions
  // close only after that, when no datagram of the round refers to them.
  const auto due = loop.readDue();
  if (due.draining) drain(loop);
  if (due.listener) receive(loop);
  loop.replies->flush();
  if (woken) wakeUp(loop);
  if (sweeping) sweepSome();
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
    case tellToken:
      takeTick(loop.timer(tellToken));
      tellEndedEarly();
      return false;
    default: {
      auto* session = reinterpret_cast<Session*>(e.data.u64);
      if (e.events & EPOLLOUT) session->writable();
      if (readable) session->listen();
      return false;
    }
  }
}

void Client::wakeUp(Loop& loop) {
  loop.closeRetired();
  if (loop.statsWanted.exchange(false, std::memory_order_relaxed)) {
    statsLine(stats(), loop.statsText);
    logLine(loop.statsText);
  }
}

void Client::receive(Loop& loop) {
  loop.read(listenerToken, *loop.listener, *loop.requests, receiveRounds,
            [this, &loop](const ReceiveBatch& batch, unsigned n) {
              loop.counters.inDropped.add(batch.droppedSince(loop.listenerDrops));
              forward(loop, n, &loop == loops_[0].get());
            });
}

void Client::drain(Loop& loop) {
  for (auto it = loop.draining.begin(); it != loop.draining.end();) {
    auto& d = *it;
    const ReadEnd end = loop.read(drainingToken, *d.socket, *loop.requests, receiveRounds,
                                  [this, &loop, &d](const ReceiveBatch& batch, unsigned n) {
                                    loop.counters.inDropped.add(batch.droppedSince(d.drops));
                                    forward(loop, n, d.relaysGroupCopies);
                                  });
    if (end == ReadEnd::empty) {
      it = loop.draining.erase(it);
      continue;
    }
    // Nothing reaches it any more, but only an empty read says it is empty.
    if (end == ReadEnd::shortBatch) loop.readLater(drainingToken);
    ++it;
  }
}

void Client::forward(Loop& loop, unsigned n, bool relaysGroupCopies) {
  auto& batch = *loop.requests;
  // On a socket of every local address each datagram says where it went:
  // its reply leaves from there. One sent to a broadcast or multicast
  // address reaches every socket of the listening address; loop 0's alone
  // is relayed, the others' copies go.
  const bool keepsDestinations = batch.keepsDestinations();
  std::array<LocalAddr, receiveBatch> to;  // set only when kept
  std::array<bool, receiveBatch> copy;
  if (!keepsDestinations) {
    copy.fill(false);
  } else {
    for (unsigned i = 0; i < n; ++i) {
      bool group = false;
      to[i] = batch.destination(i, &group);
      copy[i] = group && !relaysGroupCopies;
    }
  }
  // The sessions of the batch's clients, looked up together. A session of
  // another loop is held until its datagrams are sent; this loop's own stay
  // until the round is over.
  std::array<Session*, receiveBatch> owner{};
  std::array<std::shared_ptr<Session>, receiveBatch> held;
  table_.findBatch(batch, n, copy, loop, owner, held);
  auto open = [&](unsigned i) {
    owner[i] = sessionFor(loop, batch, i, keepsDestinations ? to[i] : LocalAddr{}, held[i]);
  };
  // A client that comes back in a batch beside new ones is heard before
  // room is made for them, lest it be the quiet one that is ended.
  if (std::find(owner.begin(), owner.begin() + n, nullptr) != owner.begin() + n)
    for (unsigned i = 0; i < n; ++i)
      if (owner[i]) owner[i]->heardFromClient(loop.now);
  for (unsigned i = 0; i < n; ++i) {
    if (copy[i]) continue;
    if (batch.cut(i)) loop.counters.inCut.add();
    if (!owner[i]) open(i);
  }
  // Room made for a new client may have ended a session that an earlier
  // datagram of the batch found: its client has a new one.
  if (loop.roomMadeIn == loop.round)
    for (unsigned i = 0; i < n; ++i)
      if (owner[i] && owner[i]->conn().closed() && &owner[i]->loop() == &loop) open(i);
  // Each client's datagrams go together, in the order they came.
  std::array<Datagram, receiveBatch> mine;
  for (unsigned i = 0; i < n; ++i) {
    Session* session = owner[i];
    if (!session) continue;
    std::size_t count = 0;
    // On a socket of every local address, replies leave from where the
    // client's latest datagram went; only the session's own loop may move
    // it.
    const bool follow = keepsDestinations && &session->loop() == &loop;
    bool moved = false;
    for (unsigned j = i; j < n; ++j) {
      if (owner[j] != session) continue;
      owner[j] = nullptr;
      if (follow) moved |= session->sentTo(to[j]);
      if (auto d = batch.take(j)) {
        mine[count++] = std::move(d);
      } else {
        loop.counters.inDropped.add();
      }
    }
    // Entered anew before it is sent, so that the kernel sends its reply
    // from where it went.
    if (moved) table_.moved(*session);
    if (count != 0) session->proxyTo(std::span(mine.data(), count), loop);
  }
}

}  // namespace udpproxy
