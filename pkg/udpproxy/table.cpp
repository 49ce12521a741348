// SPDX-License-Identifier: Apache-2.0
// The session table: its lookups, entries and removals under its one lock,
// finding or making a client's session, and the pruner that removes the
// idle ones.
#include "table.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>

#include "log.h"
#include "offload.h"
#include "room.h"
#include "selfloop.h"
#include "udpproxy.h"

namespace udpproxy {
namespace {

// Sessions looked at under one hold of the table's lock.
constexpr std::size_t sweepSlice = 2048;
// How often room is made for the new clients of one round, at most.
constexpr unsigned roomsARound = 4;
// How long a look at the table that found nothing to end for a new client
// holds at most: until the first active session would go quiet, and no
// longer than this, whatever comes meanwhile.
constexpr int64_t nothingAgainAfter = 1'000'000'000;

// Takes the entry of `key` and its session's upstream address out of the
// table into `removed`, under the lock: unlinked, not freed.
void extract(SessionMap& sessions, KeySet& upstreams, const std::string& key, const Session& session,
             Removed& removed) {
  char upstreamText[maxAddrText];
  if (auto up = upstreams.find(keyOf(&session.upstream().sa, upstreamText)); up != upstreams.end())
    removed.upstreams.push_back(upstreams.extract(up));
  removed.sessions.push_back(sessions.extract(key));
}

}  // namespace

Session* Client::sessionFor(Loop& loop, const ReceiveBatch& batch, unsigned i, const LocalAddr& to,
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
  if (fromListener(laddr, port_, caddr, to) || fromTarget(raddr, caddr)) {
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
  auto dial = [&] { return createSession(caddr, batch.senderLength(i), to, raddr, raddrText_, *loop.listener, loop); };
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
        if (makeRoom(loop, shortage)) created = dial();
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
    if (loop.dialTold.allows(loop.now)) logSocketError("dial", raddrText_, created.error());
    loop.counters.dialFailed.add();
    loop.counters.inDropped.add();
    return nullptr;
  }
  const auto& session = *created;
  // A session that may be ended for the next newcomer, should nothing
  // else be: the next look at the table is worth its walk.
  if (nothingUntil_.load(std::memory_order_relaxed) != 0) nothingUntil_.store(0, std::memory_order_relaxed);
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

bool Client::makeRoom(Loop& loop, unsigned shortage) {
  const int64_t now = loop.now;
  // A shortage begins at the first want of room after an idle limit with
  // none, so that what a flood made since is not taken for what came
  // before it.
  const Standards at{.now = now, .shortageSince = shortageTime_.wanted(now, options_.idleTimeout.count())};
  // A look that found nothing to end is not made again for a while: every
  // session was established and active, and a newcomer's datagram costs no
  // walk of the table until one may have gone quiet, or a session is made.
  if (now < nothingUntil_.load(std::memory_order_relaxed)) return false;
  // What the kernel relays the sockets never see: the loader's thread
  // reads its stamps into the sessions every second, off the loops, so the
  // choice goes by what the kernel relayed a second ago at most.
  int64_t nothingBefore = 0;
  auto taken = table_.takeForRoom(loop, at, nothingBefore);
  // Every session established and active. (Ended by another loop meanwhile
  // is not that.)
  if (nothingBefore != 0)
    nothingUntil_.store(std::min(nothingBefore, now + nothingAgainAfter), std::memory_order_relaxed);
  if (!taken || taken->sessions.empty()) return false;
  const Removed& removed = *taken;
  // Each closed as the sweep closes one; this loop's give their ports back
  // at once.
  bool own = false;
  for (const auto& node : removed.sessions) {
    Session& s = *node.mapped();
    if (&s.loop() == &loop) {
      loop.endEarly(s);
      own = true;
    } else {
      s.loop().retire(s);
    }
  }
  loop.counters.endedEarly.add(removed.sessions.size());
  // The log tells of it a while later, for everything ended meanwhile.
  shortages_.fetch_or(shortage, std::memory_order_relaxed);
  if (!tellArmed_.exchange(true)) loops_[0]->armTimer(tellToken, options_.tellInterval);
  // A descriptor comes back only when its session is closed: the loop's
  // spare serves meanwhile.
  return shortage == noDescriptor ? loop.spendSpare() : own;
}

void Client::tellEndedEarly() {
  // Cleared first: sessions ended from now on have the line after this.
  tellArmed_.store(false);
  const unsigned shortages = shortages_.exchange(0);
  const uint64_t total = stats().endedEarly;
  const uint64_t ended = total - std::exchange(toldEarly_, total);
  if (ended == 0) return;
  // Formed on the stack, as every line the relay logs while it serves.
  constexpr std::string_view before = "ended ", after = " sessions early to make room for new clients: ";
  char line[128];
  char* at = std::copy(before.begin(), before.end(), line);
  at = std::to_chars(at, at + 20, ended).ptr;
  at = std::copy(after.begin(), after.end(), at);
  const std::string_view why = shortageText(shortages);
  at = std::copy(why.begin(), why.end(), at);
  logLine(std::string_view(line, static_cast<std::size_t>(at - line)));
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
      if (now - session.lastActive() > idleLimit) extract(sessions, upstreams, it->first, session, removed);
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
  // What the kernel relayed counts as activity; a sweep that cannot learn
  // it waits for the next tick rather than end sessions that are in use.
  if (offload_ && !offload_->refresh()) return;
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
  const auto done = table_.sweep(sweep_.now, options_.idleTimeout.count(), sweep_.place, removed);
  if (!done) return;  // the next round, then
  // Each session is closed by its own loop, once it is done with the
  // events at hand.
  for (auto& node : removed.sessions) node.mapped()->loop().retire(*node.mapped());
  loops_[0]->counters.pruned.add(removed.sessions.size());
  if (!*done) return;
  sweep_.running = false;
  if (options_.onSweep) options_.onSweep();
  if (std::exchange(sweep_.again, false)) pruneSessions();
}

void Client::closeAll() {
  // Only once every loop has stopped: each session is closed as its own
  // loop would.
  table_.clear();
  for (auto& loop : loops_) loop->closeRetired();
}

void SessionTable::findBatch(const ReceiveBatch& batch, unsigned n, std::span<const bool> skip, const Loop& loop,
                             std::span<Session*> owner, std::span<std::shared_ptr<Session>> held) const {
  const std::shared_lock lock(mutex);
  for (unsigned i = 0; i < n; ++i) {
    if (skip[i]) continue;
    char keyText[maxAddrText];
    auto it = sessions.find(keyOf(batch.sender(i), keyText));
    if (it == sessions.end()) continue;
    owner[i] = it->second.get();
    if (&owner[i]->loop() != &loop) held[i] = it->second;
  }
}

SessionTable::Found SessionTable::find(std::string_view key, const Loop& loop, std::shared_ptr<Session>& held) const {
  const std::shared_lock lock(mutex);
  if (auto it = sessions.find(key); it != sessions.end()) {
    if (&it->second->loop() != &loop) held = it->second;
    return {it->second.get(), false};
  }
  return {nullptr, upstreams.find(key) != upstreams.end()};
}

bool SessionTable::holds(const Session& session) const {
  char keyText[maxAddrText];
  const std::string_view key = keyOf(&session.caddr().sa, keyText);
  const std::shared_lock lock(mutex);
  const auto it = sessions.find(key);
  return it != sessions.end() && it->second.get() == &session;
}

std::expected<Session*, int> SessionTable::insertOrGet(std::string_view key, const std::shared_ptr<Session>& session,
                                                       std::shared_ptr<Session>& held) {
  char upstreamText[maxAddrText];
  const std::string_view upstream = keyOf(&session->upstream().sa, upstreamText);
  try {
    const std::unique_lock lock(mutex);
    auto [it, inserted] = sessions.try_emplace(std::string(key), session);
    if (!inserted) {
      Session* found = it->second.get();
      if (&found->loop() != &session->loop()) held = it->second;
      return found;
    }
    try {
      upstreams.emplace(upstream);
    } catch (const std::bad_alloc&) {
      sessions.erase(it);
      throw;
    }
    if (offload_) offload_->entered(*session);
    return session.get();
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
}

void SessionTable::takeOut(std::span<const std::shared_ptr<Session>> ending, Removed& removed) {
  const std::size_t before = removed.sessions.size();
  {
    const std::unique_lock lock(mutex);
    for (const auto& session : ending) {
      char keyText[maxAddrText];
      const auto it = sessions.find(keyOf(&session->caddr().sa, keyText));
      if (it == sessions.end() || it->second != session) continue;  // gone meanwhile
      extract(sessions, upstreams, it->first, *session, removed);
    }
  }
  leftFrom(removed, before);
}

void SessionTable::leftFrom(const Removed& removed, std::size_t from) const {
  // After the lock, before the sockets are closed: a port is given back
  // only once the kernel has no entry that sends to it.
  if (offload_)
    for (std::size_t i = from; i < removed.sessions.size(); ++i) offload_->left(*removed.sessions[i].mapped());
}

std::expected<Removed, int> SessionTable::takeForRoom(const Loop& own, const Standards& at, int64_t& nothingBefore) {
  std::vector<Chosen> chosen;
  std::vector<std::shared_ptr<Session>> ending;
  Removed removed;
  {
    const std::shared_lock lock(mutex);
    const std::size_t most = earlyBatch(sessions.size());
    try {
      chosen.reserve(most);
      ending.reserve(most);
      removed.sessions.reserve(most);
      removed.upstreams.reserve(most);
    } catch (const std::bad_alloc&) {
      return std::unexpected(ENOMEM);
    }
    const int64_t soonestQuiet = chooseEarly(sessions, own, at, most, chosen);
    nothingBefore = chosen.empty() ? soonestQuiet : 0;
    for (const auto& c : chosen) ending.push_back(c.entry->second);
  }
  takeOut(ending, removed);
  return removed;
}

std::expected<bool, int> SessionTable::sweep(int64_t now, int64_t idleLimit, SweepPlace& place, Removed& removed) {
  try {
    removed.sessions.reserve(sweepSlice);
    removed.upstreams.reserve(sweepSlice);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
  const std::size_t before = removed.sessions.size();
  bool done;
  {
    const std::unique_lock lock(mutex);
    done = sweepIdle(sessions, upstreams, now, idleLimit, place, sweepSlice, removed);
  }
  leftFrom(removed, before);
  return done;
}

void SessionTable::moved(Session& session) {
  if (!offload_) return;
  char keyText[maxAddrText];
  const std::string_view key = keyOf(&session.caddr().sa, keyText);
  const std::shared_lock lock(mutex);
  if (const auto it = sessions.find(key); it != sessions.end() && it->second.get() == &session)
    offload_->entered(session, true);
}

std::expected<SessionTable::Snapshot, int> SessionTable::snapshot() const {
  try {
    Snapshot all;
    const std::shared_lock lock(mutex);
    all.reserve(sessions.size());
    for (const auto& [key, session] : sessions) all.emplace_back(session->lastActive(), session);
    return all;
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
}

std::size_t SessionTable::size() const {
  const std::shared_lock lock(mutex);
  return sessions.size();
}

void SessionTable::clear() {
  for (auto& [key, session] : sessions) {
    if (offload_) offload_->left(*session);
    session->loop().retire(*session);
  }
  sessions.clear();
  upstreams.clear();
}

}  // namespace udpproxy
