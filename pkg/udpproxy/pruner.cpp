// SPDX-License-Identifier: Apache-2.0
// Sweeping the session table for idle sessions, a slice a round.
#include "pruner.h"

#include "loop.h"
#include "offload.h"
#include "options.h"

namespace udpproxy {

void Pruner::tick() {
  // A tick that comes while a sweep is under way waits for it to end.
  if (sweep_.running) {
    sweep_.again = true;
    return;
  }
  // What the kernel relayed counts as activity; a sweep that cannot learn
  // it waits for the next tick rather than end sessions that are in use.
  if (offload_ && !offload_->refresh()) return;
  sweep_ = {true, false, options_.clock(), {}};
  slice();
}

void Pruner::slice() {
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
  loop_->counters.pruned.add(removed.sessions.size());
  if (!*done) return;
  sweep_.running = false;
  if (options_.onSweep) options_.onSweep();
  if (std::exchange(sweep_.again, false)) tick();
}

}  // namespace udpproxy
