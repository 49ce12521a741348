// SPDX-License-Identifier: Apache-2.0
// Judging a session's standing from its history.
#include "standing.h"

namespace udpproxy {

Standing standingOf(const Session::History& h, int64_t lastActive, const Standards& at) {
  const bool spoke = h.fromClient - h.born >= at.provenAfter;
  const bool established = spoke && (h.replied || h.born < at.shortageSince);
  if (!established) return Standing::unproven;
  return at.now - lastActive > at.quietAfter ? Standing::quiet : Standing::active;
}

}  // namespace udpproxy
