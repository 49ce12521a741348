// SPDX-License-Identifier: Apache-2.0
// The pruner: sweeps of the session table for idle sessions, a slice a round
// on the loop that runs it.
#pragma once

#include <memory>

#include "table.h"

namespace udpproxy {

class Loop;
class Offload;
struct Options;

// Owned by the relay, which gives it the loop it runs on once that is
// known; only that loop calls its verbs.
class Pruner {
 public:
  Pruner(SessionTable& table, const Options& options, const std::unique_ptr<Offload>& offload)
      : table_(table), options_(options), offload_(offload) {}
  void runOn(Loop& loop) { loop_ = &loop; }

  // A tick of the pruner's timer: starts a sweep, or has the one under way
  // start again once it is done.
  void tick();
  // Whether `loop` has a sweep under way, whose next slice is due at the
  // end of its round.
  bool sweeping(const Loop& loop) const { return &loop == loop_ && sweep_.running; }
  // The next slice of the sweep under way.
  void slice();

 private:
  SessionTable& table_;
  const Options& options_;
  const std::unique_ptr<Offload>& offload_;  // set once the relay starts, if ever
  Loop* loop_ = nullptr;
  struct Sweep {
    bool running = false;
    bool again = false;  // a tick came meanwhile
    int64_t now = 0;     // when it started: every slice judges by it
    SweepPlace place;
  } sweep_;
};

}  // namespace udpproxy
