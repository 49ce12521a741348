// SPDX-License-Identifier: Apache-2.0
// The session table, keyed by the text form of each client's address, and
// the sweep that removes its idle sessions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "session.h"

namespace udpproxy {

// Keys are looked up by the text form of the client's address, formed on
// the stack; only an insertion makes a string of it.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using SessionMap = std::unordered_map<std::string, std::shared_ptr<Session>, KeyHash, std::equal_to<>>;
using KeySet = std::unordered_set<std::string, KeyHash, std::equal_to<>>;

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

}  // namespace udpproxy
