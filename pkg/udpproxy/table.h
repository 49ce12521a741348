// SPDX-License-Identifier: Apache-2.0
// The session table, keyed by the text form of each client's address, and
// the sweep that removes its idle sessions.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "addr.h"
#include "receive.h"
#include "session.h"

namespace udpproxy {

class Loop;
class Offload;

// Keys are looked up by the text form of the client's address, formed on
// the stack; only an insertion makes a string of it.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using SessionMap = std::unordered_map<std::string, std::shared_ptr<Session>, KeyHash, std::equal_to<>>;
using KeySet = std::unordered_set<std::string, KeyHash, std::equal_to<>>;

// The key of an address in the table, a client's or an upstream socket's:
// its text form, in `room`.
inline std::string_view keyOf(const sockaddr* addr, AddrText room) { return formatAddr(addr, room); }

// What a sweep took out of the table, released after the lock. Its room is
// kept before the lock is taken.
struct Removed {
  std::vector<SessionMap::node_type> sessions;
  std::vector<KeySet::node_type> upstreams;
};

// Where a sweep's walk stands between its slices.
struct SweepPlace {
  std::size_t bucket = 0;
  // The table's bucket count when the walk began: a rehash between slices
  // moves sessions between buckets, and the walk then begins again.
  std::size_t buckets = 0;
};

// Takes out of `sessions` every session from `place` on that is idle for
// more than `idleLimit` at `now`, and its upstream address out of
// `upstreams`, until it has looked at about `entries` sessions or `removed`
// has no room left; moves `place` past them. Returns whether the walk has
// reached the end of the table. The caller holds the table's lock for this,
// and only this: unlinking costs no allocation and frees nothing, and
// nothing is taken out beyond the room `removed` keeps.
bool sweepIdle(SessionMap& sessions, KeySet& upstreams, int64_t now, int64_t idleLimit, SweepPlace& place,
               std::size_t entries, Removed& removed);

// Every loop's sessions, by their clients' keys, and the local addresses of
// their upstream sockets, under one lock: the loops look sessions up under
// it shared, and only entering and taking out hold it alone. What is taken
// out is released by the caller, after the lock.
class SessionTable {
 public:
  // Each session by the last activity it had when read.
  using Snapshot = std::vector<std::pair<int64_t, std::shared_ptr<Session>>>;

  // The sessions of the senders of the first `n` datagrams of `batch`,
  // those `skip` marks left out, looked up under one hold: each found is
  // set in `owner`, and held in `held` where it lives on another loop than
  // `loop`.
  void findBatch(const ReceiveBatch& batch, unsigned n, std::span<const bool> skip, const Loop& loop,
                 std::span<Session*> owner, std::span<std::shared_ptr<Session>> held) const;
  // The session of `key`, held in `held` where it lives on another loop
  // than `loop`; or none, and whether `key` is the address of one of the
  // relay's own upstream sockets.
  struct Found {
    Session* session = nullptr;
    bool upstream = false;
  };
  Found find(std::string_view key, const Loop& loop, std::shared_ptr<Session>& held) const;
  // Whether `session` is in the table still.
  bool holds(const Session& session) const;
  // Enters `session` under `key`, its client's, with its upstream address,
  // unless the client has one already: returns the session that serves the
  // client, `session` itself when it was entered, the other held in `held`
  // where it lives on another loop than `session`. ENOMEM, and the table as
  // it was, when memory is short.
  std::expected<Session*, int> insertOrGet(std::string_view key, const std::shared_ptr<Session>& session,
                                           std::shared_ptr<Session>& held);
  // Takes the sessions of `ending` still in the table out of it, into
  // `removed`, whose room is kept for them all.
  void takeOut(std::span<const std::shared_ptr<Session>> ending, Removed& removed);
  // Has `choose` name, with the table under its lock shared, the sessions
  // to take out, in `ending`, whose room the caller kept: the other loops go
  // on finding theirs meanwhile. Takes out those still there under it held,
  // into `removed`, whose room is kept for them all.
  template <typename Choose>
  void takeOutChosen(Choose&& choose, std::vector<std::shared_ptr<Session>>& ending, Removed& removed) {
    {
      const std::shared_lock lock(mutex);
      std::forward<Choose>(choose)(std::as_const(sessions));
    }
    takeOut(ending, removed);
  }
  // One slice of a sweep (see sweepIdle), with the room for its removals
  // kept in `removed` first. ENOMEM when it cannot be.
  std::expected<bool, int> sweep(int64_t now, int64_t idleLimit, SweepPlace& place, Removed& removed);
  // Every session, for a hand-over; ENOMEM when memory for it is short.
  std::expected<Snapshot, int> snapshot() const;
  std::size_t size() const;
  // Retires every session on its loop and empties the table: only once
  // every loop has stopped.
  void clear();
  // Told of each session entered, moved and taken out, for the kernel to
  // relay what it can of them: set before any session is entered.
  void offloadTo(Offload* offload) { offload_ = offload; }
  // A session of the table whose client sends to another destination now:
  // entered again where its replies leave from.
  void moved(Session& session);

 private:
  // Tells offload_ of the sessions in `removed` from `from` on.
  void leftFrom(const Removed& removed, std::size_t from) const;

  mutable std::shared_mutex mutex;  // guards sessions and upstreams
  SessionMap sessions;
  // The local addresses of the sessions' upstream sockets: a datagram from
  // one of them is the relay talking to itself.
  KeySet upstreams;
  Offload* offload_ = nullptr;
};

}  // namespace udpproxy
