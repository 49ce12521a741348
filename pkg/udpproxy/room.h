// SPDX-License-Identifier: Apache-2.0
// Making room for new clients when no local port or descriptor is left:
// which sessions end before their idle limit, least valuable first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "standing.h"
#include "table.h"

namespace udpproxy {

class Loop;

// Why a new client may find no upstream socket, as bits, so that a line
// can tell every reason of a while at once.
enum Shortage : unsigned { noPort = 1, noDescriptor = 2 };
// The shortage an error of opening an upstream socket means, or 0 for an
// error that ending sessions cannot mend.
unsigned shortageOf(int error);
// "no local port left", "no descriptor left", or both.
std::string_view shortageText(unsigned shortages);

// How many sessions one making of room ends, at most, of a table of
// `sessions`: a small share, so that a new client costs a few dozen looks at
// the table and not a walk of it, and no more end than the clients that
// come need.
std::size_t earlyBatch(std::size_t sessions);

// A session chosen to end, with what it was worth when it was looked at:
// the loops serve on meanwhile, and an order kept among values that change
// under it would be no order at all.
struct Chosen {
  Standing standing;
  int64_t lastActive;
  const SessionMap::value_type* entry;
  // Lower ends first: the unproven before the quiet, the longest idle
  // first among each.
  bool worthLess(const Chosen& o) const {
    return standing != o.standing ? standing < o.standing : lastActive < o.lastActive;
  }
};

// Chooses, in `chosen` (whose room the caller keeps), up to `most` sessions
// of `sessions` to end early: only unproven sessions while there are any,
// the longest idle first; else quiet ones, the longest idle first; never an
// active established one, so that `chosen` may be empty. The few least
// valuable of `own`'s sessions of the same standing join them, so that the
// loop that needs a port gets some back at once. The caller holds the
// table's lock, shared, for this and for as long as it reads `chosen`.
// Returns when the first active established session would go quiet, for a
// caller that found nothing to end (INT64_MAX for none).
int64_t chooseEarly(const SessionMap& sessions, const Loop& own, const Standards& at, std::size_t most,
                    std::vector<Chosen>& chosen);

}  // namespace udpproxy
