// SPDX-License-Identifier: Apache-2.0
// What a session is worth when room must be made for new clients, judged by
// its history alone.
#pragma once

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
  // An established session idle for longer than this is quiet.
  int64_t quietAfter = 60'000'000'000;
};
Standing standingOf(const Session::History& h, int64_t lastActive, const Standards& at);

}  // namespace udpproxy
