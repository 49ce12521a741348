// SPDX-License-Identifier: Apache-2.0
// The serving of the relay's loops: what each event is for, the road of a
// client's datagram from the listening socket to its session, made if it has
// none, and the round's end.
#include "serving.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>

#include "log.h"
#include "proxyheader.h"
#include "replies.h"
#include "room.h"
#include "selfloop.h"
#include "session.h"
#include "transparent.h"

namespace udpproxy {
namespace {

// Batches read per wake-up before the loop lets its sessions run.
constexpr int receiveRounds = 8;
static_assert(receiveBatch <= Sender::maxBatch, "a client's datagrams of a batch go in one send");
// Completions a ring's round takes at most before the round's end: the
// replies and sessions to close wait no longer behind a flood.
constexpr unsigned ringCompletions = 4 * receiveBatch;
// How often room is made for the new clients of one round, at most.
constexpr unsigned roomsARound = 4;

// A timer's ticks since it was last read; more than one is dropped, so the
// work it paces never piles up.
void takeTick(int timer) {
  uint64_t ticks;
  [[maybe_unused]] const auto r = ::read(timer, &ticks, sizeof ticks);
}

// "dial udp TARGET: REASON", or where the session would have sent as its
// client, "dial udp CLIENT->TARGET: REASON": which client could not be
// served is the point then. Formed without allocating.
void tellDialFailed(std::string_view client, std::string_view target, int code, bool asClient) {
  if (!asClient) return logSocketError("dial", target, code);
  std::array<char, 2 * maxAddrText + 2> addrs;
  std::size_t n = 0;
  for (const std::string_view part : {client, std::string_view("->"), target}) {
    const std::size_t k = std::min(part.size(), addrs.size() - n);
    std::copy_n(part.data(), k, addrs.data() + n);
    n += k;
  }
  logSocketError("dial", std::string_view(addrs.data(), n), code);
}

}  // namespace

void Serving::serve(Loop& loop) {
  // What clients sent before the restart goes before what they send now,
  // its sessions stamped with the time it is read.
  if (!loop.draining.empty()) {
    loop.now = loop.clock();
    drain(loop);
  }
  while (!loop.stopping.load(std::memory_order_relaxed)) {
    bool woken = false;
    const bool sweeping = pruner_.sweeping(loop);
    const auto events = loop.wait(sweeping, options_.spin);
    if (loop.ring) woken = completions(loop);
    for (const auto& e : events) woken |= dispatchSafely(loop, e);
    endRound(loop, woken, sweeping);
  }
  // No socket is read by this loop's ring once it no longer serves; what
  // its receives brought meanwhile is relayed.
  if (!loop.ring) return;
  unsigned batched = 0;
  loop.quiesce([&](const Ring::Completion& c) {
    take(loop, c, batched);
    if (batched == loop.requests->count()) flush(loop, batched);
  });
  flush(loop, batched);
  loop.replies->flush();
}

bool Serving::dispatchSafely(Loop& loop, const epoll_event& e) {
  try {
    return dispatch(loop, e);
  } catch (const std::bad_alloc&) {
    // Only a caller's callback allocates here, and it costs that call.
    // A socket whose read it cut short still holds datagrams, and its
    // event has been had: it is read again next round.
    if (e.data.u64 == listenerToken || e.data.u64 > lastToken) loop.readLater(e.data.u64);
    return false;
  }
}

bool Serving::completions(Loop& loop) {
  bool woken = false;
  unsigned batched = 0;
  const unsigned n = loop.ring->reap(ringCompletions, [&](const Ring::Completion& c) {
    if (c.op == Ring::Op::poll) {
      // The epoll set has events: timers, wake-ups, writability.
      if (!c.more && loop.ringTakes()) (void)loop.ring->poll(loop.epollFd(), 0);
      for (const auto& e : loop.events()) woken |= dispatchSafely(loop, e);
      return;
    }
    take(loop, c, batched);
    if (batched == loop.requests->count()) flush(loop, batched);
  });
  flush(loop, batched);
  // What one read of the epoll set left, read without waiting for a word.
  if (loop.eventsDue())
    for (const auto& e : loop.events()) woken |= dispatchSafely(loop, e);
  loop.worked(n != 0);
  loop.counters.ringLost.add(loop.ring->lostSince(loop.ringLost));
  return woken;
}

void Serving::take(Loop& loop, const Ring::Completion& c, unsigned& batched) {
  if (c.op == Ring::Op::send) {
    auto& message = *reinterpret_cast<RingSend*>(c.token);
    return message.sender->sentByRing(message, c.result);
  }
  if (c.op != Ring::Op::receive) return;
  if (c.token != listenerToken) return reinterpret_cast<Session*>(c.token)->heard(c);
  // The listening socket's datagrams go to their sessions a batch at a
  // time, as a read of the socket brings them.
  if (loop.heard(c, loop.listening, *loop.listener, *loop.requests, batched)) ++batched;
}

void Serving::flush(Loop& loop, unsigned& batched) {
  if (batched == 0) return;
  auto& batch = *loop.requests;
  batch.filled(std::exchange(batched, 0));
  loop.counters.inDropped.add(batch.droppedSince(loop.listenerDrops));
  forward(loop, batch.last(), &loop == first_);
}

void Serving::endRound(Loop& loop, bool woken, bool sweeping) {
  // The sockets whose turn was cut short, then the round's replies; sessions
  // close only after that, when no datagram of the round refers to them.
  const auto due = loop.readDue();
  if (due.draining) drain(loop);
  if (due.listener) receive(loop);
  loop.replies->flush();
  if (woken) wakeUp(loop);
  // Sessions closed while their receive was armed go once it has ended.
  if (loop.ring) loop.releaseClosed();
  if (sweeping) pruner_.slice();
}

bool Serving::dispatch(Loop& loop, const epoll_event& e) {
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
      pruner_.tick();
      return false;
    case statusToken:
      takeTick(loop.timer(statusToken));
      options_.onStatus(figures_());
      return false;
    case tellToken:
      takeTick(loop.timer(tellToken));
      room_.tell([this] { return figures_().endedEarly; });
      return false;
    default: {
      auto* session = reinterpret_cast<Session*>(e.data.u64);
      if (e.events & EPOLLOUT) session->writable();
      if (readable) session->listen();
      return false;
    }
  }
}

void Serving::wakeUp(Loop& loop) {
  loop.closeRetired();
  if (loop.statsWanted.exchange(false, std::memory_order_relaxed)) {
    statsLine(figures_(), loop.statsText);
    logLine(loop.statsText);
  }
}

void Serving::receive(Loop& loop) {
  // On a ring its datagrams come by themselves: only a receive that has
  // ended (its pause over) is armed again.
  if (loop.ring) return loop.arm(listenerToken, *loop.listener, loop.listening);
  loop.read(listenerToken, *loop.listener, *loop.requests, receiveRounds,
            [this, &loop](const ReceiveBatch& batch, unsigned n) {
              loop.counters.inDropped.add(batch.droppedSince(loop.listenerDrops));
              forward(loop, n, &loop == first_);
            });
}

void Serving::drain(Loop& loop) {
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

void Serving::forward(Loop& loop, unsigned n, bool relaysGroupCopies) {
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
  // Sending as the clients, the interface each datagram came in on, read
  // once: a session's datagrams must all come in where its client's do.
  const bool asClients = options_.clientAddress == ClientAddress::transparent;
  std::array<int, receiveBatch> in;  // set only when sending as the clients
  if (asClients)
    for (unsigned i = 0; i < n; ++i) in[i] = batch.arrivedOn(i);
  auto open = [&](unsigned i) {
    owner[i] = sessionFor(loop, batch, i, keepsDestinations ? to[i] : LocalAddr{}, asClients ? in[i] : 0, held[i]);
  };
  // A client that comes back in a batch beside new ones is heard before
  // room is made for them, lest it be the quiet one that is ended.
  if (std::find(owner.begin(), owner.begin() + n, nullptr) != owner.begin() + n)
    for (unsigned i = 0; i < n; ++i)
      if (owner[i] && (!asClients || owner[i]->arrivesOn() == in[i])) owner[i]->heardFromClient(loop.now);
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
  // Each client's datagrams go together, in the order they came, each
  // after its header where the target is told who sent it.
  const bool told = options_.clientAddress == ClientAddress::proxyV2;
  std::array<Datagram, receiveBatch> mine;
  std::array<Prefix, receiveBatch> headers;  // set only when told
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
      // Sent as its client, a datagram must come in where the client's do:
      // one forged on another link would reach the target as the client.
      if (asClients && !arrivesAsClient(loop, *session, in[j], keepsDestinations ? to[j] : LocalAddr{})) {
        (void)batch.take(j);
        loop.counters.inDropped.add();
        continue;
      }
      if (follow) moved |= session->sentTo(to[j]);
      // A datagram whose header cannot be written goes nowhere: sent bare,
      // what it holds would be read as the relay's own header.
      if (told && !header(*session, keepsDestinations ? &to[j] : nullptr, headers[count])) {
        (void)batch.take(j);
        loop.counters.inDropped.add();
        continue;
      }
      if (auto d = batch.take(j)) {
        mine[count++] = std::move(d);
      } else {
        loop.counters.inDropped.add();
      }
    }
    // Entered anew before it is sent, so that the kernel sends its reply
    // from where it went.
    if (moved) table_.moved(*session);
    if (count == 0) continue;
    session->proxyTo(std::span(mine.data(), count), loop,
                     told ? std::span<const Prefix>(headers.data(), count) : std::span<const Prefix>{});
  }
}

bool Serving::header(const Session& session, const LocalAddr* to, Prefix& out) const {
  // Where the client sent to: the one address listened on; else the
  // datagram's own destination, at the port the relay listens on. A
  // datagram whose destination cannot be told (on a wildcard socket, one
  // that says nothing of where it went, or went to an IPv6 group) has none.
  ClientAddr where;
  if (to != nullptr && !clientSentTo(laddr_, port_, *to, where)) return false;
  out.length = proxyHeader(&session.caddr().sa, to != nullptr ? &where.sa : bound_.sa(), out.bytes);
  return out.length != 0;
}

bool Serving::arrivesAsClient(Loop& loop, Session& session, int in, const LocalAddr& to) const {
  if (const int known = session.arrivesOn(); known != 0) return in == known;
  ClientAddr where;
  const bool told = clientSentTo(laddr_, port_, to, where);
  const Arrival arrival{&session.caddr().sa, session.caddrLength(), told ? &where : nullptr, in};
  if (!loop.clientRoutes || judgeArrival(raddr_.family(), arrival, *loop.clientRoutes) != 0) return false;
  session.arrivesOn(in);
  return true;
}

Session* Serving::sessionFor(Loop& loop, const ReceiveBatch& batch, unsigned i, const LocalAddr& to, int in,
                             std::shared_ptr<Session>& held) {
  const sockaddr* caddr = batch.sender(i);
  char keyText[maxAddrText];
  const std::string_view key = keyOf(caddr, keyText);
  // Looked up again: an earlier datagram of the batch may have made it.
  const auto found = table_.find(key, loop, held);
  if (found.session != nullptr) return found.session;
  // A datagram from one of the relay's own upstream sockets would open a
  // session that sends to itself, and so on without end.
  if (found.upstream) {
    loop.counters.inDropped.add();
    return nullptr;
  }
  if (fromListener(laddr_, port_, caddr, to) || fromTarget(raddr_, caddr)) {
    loop.counters.inDropped.add();
    return nullptr;
  }
  // A dial that failed for want of room, even once room was made, fails
  // the same way for the rest of the round: a flood of new sources costs no
  // more than a datagram each.
  if (loop.roomlessIn == loop.round) {
    loop.counters.dialFailed.add();
    loop.counters.inDropped.add();
    return nullptr;
  }
  // The socket is opened without the lock. The session lives on the loop
  // that its client reaches.
  const bool asClient = options_.clientAddress == ClientAddress::transparent;
  ClientAddr where;
  const bool told = asClient && clientSentTo(laddr_, port_, to, where);
  const Arrival arrival{caddr, batch.senderLength(i), told ? &where : nullptr, in};
  auto dial = [&] {
    return createSession(caddr, batch.senderLength(i), to, raddr_, target_, loop, asClient ? &arrival : nullptr);
  };
  auto created = dial();
  if (!created) {
    if (const unsigned shortage = shortageOf(created.error()); shortage != 0) {
      if (loop.roomMadeIn != loop.round) {
        loop.roomMadeIn = loop.round;
        loop.roomsMade = 0;
      }
      // Again in the same round only while it serves: a burst of new
      // clients (what queued during a restart) needs more than one batch's
      // ports at once, and each making costs a look at the whole table.
      if (loop.roomsMade < roomsARound) {
        ++loop.roomsMade;
        if (room_.make(loop, shortage)) created = dial();
        if (!created) loop.roomsMade = roomsARound;
      }
      // Only a port is worth not asking for again: the system looks
      // through the whole range each time.
      if (!created && shortage == noPort) loop.roomlessIn = loop.round;
    }
  }
  if (!created) {
    // Told as each failed, but no faster than a few lines a second: a flood
    // of new sources while nothing can be ended for them is counted alone.
    if (loop.dialTold.allows(loop.now)) tellDialFailed(key, target_, created.error(), asClient);
    loop.counters.dialFailed.add();
    loop.counters.inDropped.add();
    return nullptr;
  }
  const auto& session = *created;
  // One that may be ended for the next newcomer, should nothing else be.
  room_.sessionMade();
  // Another loop may have made one for the client meanwhile, which only
  // happens when the system moves the client to another socket: that one
  // serves it.
  const auto entered = table_.insertOrGet(key, session, held);
  Session* serving = entered.value_or(nullptr);
  if (serving == session.get()) {
    loop.counters.created.add();
  } else {
    if (!entered) loop.counters.inDropped.add();
    loop.retire(*session);
  }
  return serving;
}

}  // namespace udpproxy
