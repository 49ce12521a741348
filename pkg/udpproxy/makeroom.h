// SPDX-License-Identifier: Apache-2.0
// Making room for new clients when no local port or descriptor is left: the
// sessions ended early for them, and the line that tells of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>

#include "room.h"
#include "standing.h"
#include "table.h"

namespace udpproxy {

class Loop;
struct Options;

// Owned by the relay; its verbs are called from any loop, but for tell(),
// on the loop it tells on.
class RoomMaker {
 public:
  RoomMaker(SessionTable& table, const Options& options) : table_(table), options_(options) {}
  // The loop whose timer paces the line.
  void tellOn(Loop& loop) { teller_ = &loop; }

  // Ends a few of the least valuable sessions for a new client of `loop`
  // that found no local port or descriptor (`shortage`). Returns whether
  // the client may be dialled again at once.
  bool make(Loop& loop, unsigned shortage);
  // A session was made: one that may be ended for the next newcomer.
  void sessionMade() {
    if (nothingUntil_.load(std::memory_order_relaxed) != 0) nothingUntil_.store(0, std::memory_order_relaxed);
  }
  // Logs the sessions ended early since it last did, of the count so far
  // that `endedEarly` reads.
  void tell(const std::function<uint64_t()>& endedEarly);

  // The shortage under way, for the next process (see ShortageTime), and
  // one an earlier process handed in.
  int64_t handedOver(int64_t now) const;
  void takeBack(int64_t since, int64_t now);

 private:
  // Chooses and takes out the sessions to end; where none could be ended
  // at all, `nothingBefore` tells until when none will be, else it is 0.
  std::expected<Removed, int> takeForRoom(const Loop& own, const Standards& at, int64_t& nothingBefore);

  SessionTable& table_;
  const Options& options_;
  Loop* teller_ = nullptr;
  // The line: whether its timer is set, why sessions ended since the last
  // one, and how many lines told so far (on the teller's loop alone).
  std::atomic<bool> tellArmed_{false};
  std::atomic<unsigned> shortages_{0};
  uint64_t toldEarly_ = 0;
  // The shortage under way, and until when (on the relay's clock) a look
  // that found nothing to end is not made again.
  ShortageTime shortageTime_;
  std::atomic<int64_t> nothingUntil_{0};
};

}  // namespace udpproxy
