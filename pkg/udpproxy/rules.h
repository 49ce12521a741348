// SPDX-License-Identifier: Apache-2.0
// The relay's rules: what it cuts, and when it forgets a session.
#pragma once

#include <chrono>
#include <cstddef>

namespace udpproxy {

// The longest datagram relayed from a client; the rest is cut. Requests
// (queries, log lines) fit, and each slot a listening socket reads into
// stays small.
inline constexpr std::size_t maxRequest = 2048;
// The longest reply relayed to a client; the rest is cut. What clients are
// promised: a resolver behind the relay is capped to it and truncates.
inline constexpr std::size_t maxReply = 1024;
// A session silent both ways for longer is forgotten: it outlasts a
// client's pauses, and gives back the ports of those gone.
inline constexpr std::chrono::seconds maxIdle{300};
// How often idle sessions are swept: one outlives its limit by at most
// this, and each sweep walks the whole table.
inline constexpr std::chrono::seconds sweepEvery{60};

}  // namespace udpproxy
