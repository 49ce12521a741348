// SPDX-License-Identifier: Apache-2.0
// What a session is worth when room must be made for new clients, judged by
// its history alone, and when the shortage under way began.
#pragma once

#include <atomic>
#include <cstdint>

#include "session.h"

namespace udpproxy {

// What a session is worth when room must be made, judged only by what a
// flood of new sources cannot fake: a forger can send any number of
// datagrams from any source, and the target answers them, but it cannot
// have sent them before the shortage began, and each source it keeps
// costs it datagrams over seconds.
enum class Standing : uint8_t {
  // Neither proven nor older than the shortage: a stub resolver's one
  // exchange, a forged source, a client that came in the flood.
  unproven,
  // Established, and quiet for a while.
  quiet,
  // Established and active: never ended for a newcomer, who has proven
  // nothing yet.
  active,
};

// How a session's standing is judged, at `now`.
struct Standards {
  int64_t now = 0;
  // When the shortage under way began: a session made before it whose
  // client went on sending over `provenAfter` is established, answered or
  // not (a syslog sender).
  int64_t shortageSince = 0;
  // As the kernel's connection tracking assures a UDP flow: datagrams both
  // ways, and the client still sending this long after its first.
  int64_t provenAfter = 2'000'000'000;
  // An established session whose client has sent nothing for longer than
  // this is quiet: a target's own traffic, which it sends to forged
  // sources as readily, keeps none active.
  int64_t quietAfter = 60'000'000'000;
};
Standing standingOf(const Session::History& h, const Standards& at);

// When the shortage of room under way began, shared by the loops. Told
// only when room is wanted, which is rare, so under a lock: a spin of a few
// instructions, which cannot fail as a mutex may.
class ShortageTime {
 public:
  // Room is wanted at `now`: returns when the shortage began, anew after
  // `gap` without any want of room.
  int64_t wanted(int64_t now, int64_t gap);
  // Its start, for the next process, while it is under way at `now`; else 0.
  int64_t handedOver(int64_t now, int64_t gap) const;
  // The start an earlier process handed in, at `now`.
  void takeBack(int64_t since, int64_t now);

 private:
  class Hold {
   public:
    explicit Hold(std::atomic_flag& busy) : busy_(busy) {
      while (busy_.test_and_set(std::memory_order_acquire)) {
      }
    }
    ~Hold() { busy_.clear(std::memory_order_release); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::atomic_flag& busy_;
  };
  mutable std::atomic_flag busy_;
  int64_t since_ = 0;
  int64_t last_ = 0;  // when room was last wanted; 0 for never
};

}  // namespace udpproxy
