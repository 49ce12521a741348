// SPDX-License-Identifier: Apache-2.0
// The sockets an earlier process of the relay's service left: which of
// them this process serves as they are, and which it closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "addr.h"
#include "handoff.h"

namespace udpproxy {

// What an earlier process of the relay's service left to this one, all of
// it owned.
struct HandedIn {
  // Its listening sockets, each with the index of the loop that read it.
  struct Listener {
    int fd = -1;
    unsigned index = 0;
  };
  std::vector<Listener> listeners;
  // The socket its sessions wait in (sendSessions'), or -1.
  int sessions = -1;
  // Descriptors the relay knows nothing of: closed and counted.
  std::vector<int> others;

  bool empty() const { return listeners.empty() && sessions < 0 && others.empty(); }
};

struct TakenBack {
  // Sockets on the listening address, bound as this process would bind it,
  // in the order of their old indices, which is the order of the loops that
  // read them now.
  struct Listener {
    int fd;
    unsigned oldIndex;
  };
  std::vector<Listener> listeners;
  // The sessions' sockets with their records, each yet to be checked by
  // `serves`, on the loop that serves it.
  std::vector<HandedSession> sessions;
  // When the shortage of room under way in the earlier process began, or 0.
  int64_t shortageSince = 0;
  // How many descriptors were closed: of another kind, bound elsewhere, or
  // sessions without a record.
  unsigned closed = 0;
  // What `serves` checks against: where the relay's sockets connect for the
  // target, and the idle limit at the time of the start.
  sockaddr_storage target{};
  bool hasTarget = false;
  int64_t now = 0;
  int64_t idleLimit = 0;

  // Whether session `s` may be served: its socket a UDP one connected to
  // the target, and the session not idle for too long (exactly the limit
  // is not yet idle). From any thread.
  bool serves(const HandedSession& s) const;

  // The loop that serves a session whose client reached the listening
  // socket of old index `oldIndex`: the one that reads it now, or, when it
  // is gone, one of the `loops`.
  unsigned loopOf(unsigned oldIndex, unsigned loops) const;
};

// Sorts `handedIn` out for a relay listening at `laddr` and relaying to
// `raddr`, with at most `loops` listening sockets and sessions removed once
// idle for more than `idleLimit` at `now` (on the relay's clock, in
// nanoseconds). Reads the sessions' socket and closes it; the sessions are
// checked where they are served. Never fails: what cannot be taken back is
// closed and counted.
TakenBack takeBack(HandedIn handedIn, const UdpAddr& laddr, const UdpAddr& raddr, unsigned loops, int64_t now,
                   std::chrono::nanoseconds idleLimit);

}  // namespace udpproxy
