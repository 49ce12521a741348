// SPDX-License-Identifier: Apache-2.0
// The session table: its lookups, entries and removals under its one lock,
// and the walk that takes out its idle sessions.
#include "table.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>

#include "loop.h"
#include "offload.h"

namespace udpproxy {
namespace {

// Sessions looked at under one hold of the table's lock.
constexpr std::size_t sweepSlice = 2048;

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
