// SPDX-License-Identifier: Apache-2.0
// The sockets an earlier process of the relay's service handed in (systemd's
// file descriptor store): which of them this process serves as they are,
// and which it closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "addr.h"
#include "storenames.h"

namespace udpproxy {

// A descriptor handed in, with its name in the store; owned.
struct Inherited {
  int fd = -1;
  std::string name;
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
  // Upstream sockets connected to the target, of sessions not yet idle for
  // too long.
  struct TakenSession {
    int fd;
    SessionName name;
  };
  std::vector<TakenSession> sessions;
  // How many descriptors were closed: unknown names, sockets of another
  // kind, bound or connected elsewhere, sessions idle for too long.
  unsigned closed = 0;
  // Names to take out of the store: every session's (a process hands its
  // sessions over at its end, with their idle ages then) and every closed
  // socket's, so that none stays in the store for the next process.
  std::vector<std::string> forget;

  // The loop that serves a session whose client reached the listening
  // socket of old index `oldIndex`: the one that reads it now, or, when it
  // is gone, one of the `loops`.
  unsigned loopOf(unsigned oldIndex, unsigned loops) const;
};

// Sorts `inherited` out for a relay listening at `laddr` and relaying to
// `raddr`, with at most `loops` listening sockets and sessions removed once
// idle for more than `idleLimit` at `now` (on the monotonic clock, in
// nanoseconds). Never fails: what cannot be taken back is closed and counted.
TakenBack takeBack(std::vector<Inherited> inherited, const UdpAddr& laddr, const UdpAddr& raddr, unsigned loops,
                   int64_t now, std::chrono::nanoseconds idleLimit);

// When a session named so was last active, in nanoseconds: the start of its
// second, so never later than it was.
int64_t quietSinceTime(const SessionName& s);

}  // namespace udpproxy
