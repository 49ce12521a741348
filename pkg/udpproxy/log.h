// SPDX-License-Identifier: Apache-2.0
// The relay's log: one line per message on standard error,
// "YYYY/MM/DD HH:MM:SS message" in local time, written by a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace udpproxy {

// What the log holds for its writer at most, in bytes of whole lines: about
// six hundred of the relay's lines, as much as a pipe holds by default. A
// line longer than that still goes when nothing else is waiting.
inline constexpr std::size_t logQueueBytes = std::size_t{64} << 10;  // 64 KiB

// Stamps the message with the time of the call and queues it as one line
// for the writer thread; never waits on standard error, however slowly it
// is read. A line that does not fit is dropped and counted, and once lines
// fit again the log says "log dropped N lines". Lines are written whole and
// in the order they were queued; control characters and the Unicode line
// breaks (U+0085, U+2028, U+2029) are written escaped byte by byte as \xHH,
// so a message is always one line.
void logLine(std::string_view message);

// Lines dropped since start because the queue was full.
uint64_t logDropped();

// Waits at most `timeout` until every line queued before the call has been
// written (or its write has failed), and the count of the lines dropped
// before it; false when the time ran out first. For a process about to
// exit, whose last lines must not be lost.
bool flushLog(std::chrono::milliseconds timeout);

}  // namespace udpproxy
