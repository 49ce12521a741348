// SPDX-License-Identifier: Apache-2.0
// The monotonic clock that last-activity times and idle ages are read from,
// and the seam through which a test gives the relay a clock of its own.
#pragma once

#include <cstdint>

namespace udpproxy {

// Nanoseconds on the monotonic clock: idle ages must not move when the wall
// clock is set.
int64_t monotonicNow();

using Clock = int64_t (*)();

}  // namespace udpproxy
