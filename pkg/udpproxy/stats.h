// SPDX-License-Identifier: Apache-2.0
// What the relay has done, counted per loop without a lock and summed when
// asked, and the two texts it is told in.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace udpproxy {

struct Stats {
  uint64_t sessions = 0;    // live now
  uint64_t created = 0;     // sessions made since start
  uint64_t pruned = 0;      // sessions removed idle
  uint64_t in = 0;          // datagrams relayed from clients to the target
  uint64_t inBytes = 0;     // their bytes, as relayed
  uint64_t inCut = 0;       // datagrams from clients cut to the limit
  uint64_t out = 0;         // replies relayed to clients
  uint64_t outBytes = 0;    // their bytes, as relayed
  uint64_t outCut = 0;      // replies cut to the limit
  uint64_t dialFailed = 0;  // new clients whose upstream socket could not be opened
  uint64_t inDropped = 0;   // datagrams from clients that could not be sent
  uint64_t outDropped = 0;  // replies that could not be sent
  uint64_t logDropped = 0;  // log lines lost while standard error could not take them
};

// "stats sessions=N created=N ..." for the log, over what `line` held. In
// room kept from before it allocates nothing, so a relay short of memory
// still tells its figures.
void statsLine(const Stats& s, std::string& line);
std::string statsLine(const Stats& s);
// The figures for systemd's status line.
std::string statusText(const Stats& s);

// A count that one thread writes and any reads: no read-modify-write, so no
// locked instruction on the data path.
class Counter {
 public:
  void add(uint64_t n = 1) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  uint64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// One loop's counts, written by its own thread only.
struct Counters {
  Counter created, pruned, in, inBytes, inCut, out, outBytes, outCut, dialFailed, inDropped, outDropped;

  // Adds these counts to `s`.
  void addTo(Stats& s) const;
};

}  // namespace udpproxy
