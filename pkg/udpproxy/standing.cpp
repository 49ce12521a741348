// SPDX-License-Identifier: Apache-2.0
// Judging a session's standing from its history, and the shortage's start.
#include "standing.h"

namespace udpproxy {

Standing standingOf(const Session::History& h, const Standards& at) {
  const bool spoke = h.fromClient - h.born >= at.provenAfter;
  const bool established = spoke && (h.replied || h.born < at.shortageSince);
  if (!established) return Standing::unproven;
  return at.now - h.fromClient > at.quietAfter ? Standing::quiet : Standing::active;
}

int64_t ShortageTime::wanted(int64_t now, int64_t gap) {
  const Hold hold(busy_);
  if (last_ == 0 || now - last_ > gap) since_ = now;
  // Loops read the clock at their own rounds: never back.
  if (now > last_) last_ = now;
  return since_;
}

int64_t ShortageTime::handedOver(int64_t now, int64_t gap) const {
  const Hold hold(busy_);
  return last_ != 0 && now - last_ <= gap ? since_ : 0;
}

void ShortageTime::takeBack(int64_t since, int64_t now) {
  const Hold hold(busy_);
  since_ = since;
  last_ = now;  // as though room was wanted just now
}

}  // namespace udpproxy
