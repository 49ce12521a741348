// SPDX-License-Identifier: Apache-2.0
// The process's own figures, read from the system when a scrape asks.
#pragma once

#include <cstdint>

namespace udpproxy {

// As the official Prometheus client libraries export them for a process;
// what cannot be read is 0.
struct ProcessFigures {
  double cpuSeconds = 0;        // user and system time
  uint64_t residentBytes = 0;   // resident memory
  uint64_t openFds = 0;         // descriptors open, counted a second ago at most
  uint64_t maxFds = 0;          // the soft limit of open files
  double startTimeSeconds = 0;  // since the epoch
};

// Reads them from /proc and the process's limits and usage. Needs one
// descriptor at a time, and no memory beyond the stack.
ProcessFigures processFigures();

}  // namespace udpproxy
