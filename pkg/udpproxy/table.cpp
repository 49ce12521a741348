// SPDX-License-Identifier: Apache-2.0
// The session table: finding or making a client's session, and the pruner
// that removes the idle ones.
#include "table.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

#include "log.h"
#include "selfloop.h"
#include "udpproxy.h"

namespace udpproxy {
namespace {

// Sessions looked at under one hold of the table's lock.
constexpr std::size_t sweepSlice = 2048;

}  // namespace

Session* Client::sessionFor(Loop& loop, const ReceiveBatch& batch, unsigned i, const LocalAddr& to,
                            std::shared_ptr<Session>& held) {
  const sockaddr* caddr = batch.sender(i);
  char keyText[maxAddrText];
  const std::string_view key = formatAddr(caddr, keyText);
  {
    // Looked up again: an earlier datagram of the batch may have made it.
    const std::shared_lock lock(mutex);
    if (auto it = sessions.find(key); it != sessions.end()) {
      if (&it->second->loop() != &loop) held = it->second;
      return it->second.get();
    }
    // A datagram from one of the relay's own upstream sockets would open a
    // session that sends to itself, and so on without end.
    if (upstreams.find(key) != upstreams.end()) {
      loop.counters.inDropped.add();
      return nullptr;
    }
  }
  if (fromListener(laddr, port_, caddr, to)) {
    loop.counters.inDropped.add();
    return nullptr;
  }
  // The socket is opened without the lock. The session lives on the loop
  // that its client reaches.
  auto created = createSession(caddr, batch.senderLength(i), to, raddr, raddrText_, *loop.listener, loop);
  if (!created) {
    logSocketError("dial", raddrText_, created.error());
    loop.counters.dialFailed.add();
    loop.counters.inDropped.add();
    return nullptr;
  }
  const auto& session = *created;
  char upstreamText[maxAddrText];
  const std::string_view upstream = formatAddr(&session->upstream().sa, upstreamText);
  Session* found = session.get();
  try {
    const std::unique_lock lock(mutex);
    auto [it, inserted] = sessions.try_emplace(std::string(key), session);
    if (inserted) {
      try {
        upstreams.emplace(upstream);
      } catch (const std::bad_alloc&) {
        sessions.erase(it);
        throw;
      }
      loop.counters.created.add();
    } else {
      // Another loop made one for the client meanwhile, which only happens
      // when the system moves the client to another socket: that one serves
      // it.
      found = it->second.get();
      if (&found->loop() != &loop) held = it->second;
    }
  } catch (const std::bad_alloc&) {
    found = nullptr;
    loop.counters.inDropped.add();
  }
  if (found != session.get()) loop.retire(*session);
  return found;
}

bool sweepIdle(SessionMap& sessions, KeySet& upstreams, int64_t now, int64_t idleLimit, SweepPlace& place,
               std::size_t entries, Removed& removed) {
  // After a rehash, from the start again: the sessions taken out already are
  // gone, the others are looked at once more, and none is missed.
  if (place.buckets != sessions.bucket_count()) place = {0, sessions.bucket_count()};
  const std::size_t room = std::min(removed.sessions.capacity(), removed.upstreams.capacity());
  std::size_t seen = 0;
  for (; place.bucket < sessions.bucket_count(); ++place.bucket) {
    if (seen >= entries) return false;
    for (auto it = sessions.begin(place.bucket); it != sessions.end(place.bucket);) {
      // Out of room mid-bucket: the next slice walks this bucket again.
      if (removed.sessions.size() == room) return false;
      ++seen;
      const auto& session = *it->second;
      auto next = std::next(it);
      // Exactly the limit is not yet idle.
      if (now - session.lastActive() > idleLimit) {
        char upstreamText[maxAddrText];
        if (auto up = upstreams.find(formatAddr(&session.upstream().sa, upstreamText)); up != upstreams.end())
          removed.upstreams.push_back(upstreams.extract(up));
        removed.sessions.push_back(sessions.extract(it->first));
      }
      it = next;
    }
  }
  return true;
}

void Client::pruneSessions() {
  // A tick that comes while a sweep is under way waits for it to end.
  if (sweep_.running) {
    sweep_.again = true;
    return;
  }
  sweep_ = {true, false, options_.clock(), {}};
  sweepSome();
}

void Client::sweepSome() {
  // The table is walked a slice at a time, one slice a round of the loop,
  // so that no loop waits at its lookups, and the pruner's loop does not
  // leave its own sockets unread, for longer than a slice takes: with tens
  // of thousands of sessions a whole walk outlasts what a socket's receive
  // buffer holds at full load. A slice's removals are released after its
  // lock.
  Removed removed;
  try {
    removed.sessions.reserve(sweepSlice);
    removed.upstreams.reserve(sweepSlice);
  } catch (const std::bad_alloc&) {
    return;  // the next round, then
  }
  bool done;
  {
    const std::unique_lock lock(mutex);
    done = sweepIdle(sessions, upstreams, sweep_.now, options_.idleTimeout.count(), sweep_.place, sweepSlice, removed);
  }
  // Each session is closed by its own loop, once it is done with the
  // events at hand.
  for (auto& node : removed.sessions) node.mapped()->loop().retire(*node.mapped());
  loops_[0]->counters.pruned.add(removed.sessions.size());
  if (!done) return;
  sweep_.running = false;
  if (options_.onSweep) options_.onSweep();
  if (std::exchange(sweep_.again, false)) pruneSessions();
}

void Client::closeAll() {
  // Only once every loop has stopped: each session is closed as its own
  // loop would.
  for (auto& [key, session] : sessions) session->loop().retire(*session);
  for (auto& loop : loops_) loop->closeRetired();
  sessions.clear();
  upstreams.clear();
}

}  // namespace udpproxy
