// The relay's log: one line per message on standard error,
// "YYYY/MM/DD HH:MM:SS message" in local time.
#pragma once

#include <cstdint>
#include <string_view>

namespace udpproxy {

// Formats the line whole and writes it with one write under one lock, so
// lines from concurrent tasks never interleave. Control characters in the
// message are written escaped (\xHH), so a message is always one line.
void logLine(std::string_view message);

// Log lines lost since start.
uint64_t logDropped();

}  // namespace udpproxy
