// SPDX-License-Identifier: Apache-2.0
// What the relay has done, counted per loop without a lock and summed when
// asked, and the texts it is told in.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace udpproxy {

// Every figure, once, in the order the stats line tells them: its member,
// its name in the texts, and what it counts. COUNTED figures each loop
// counts for itself and the sums add up; READ ones are read when the
// figures are summed. A new figure is one line here, and its count where
// it happens.
#define TARNWICK_FIGURES(COUNTED, READ)                                                                                \
  READ(sessions, "sessions")              /* live now */                                                               \
  COUNTED(created, "created")             /* sessions made since start */                                              \
  COUNTED(pruned, "pruned")               /* sessions removed idle */                                                  \
  COUNTED(in, "in")                       /* datagrams relayed from clients to the target */                           \
  COUNTED(inBytes, "in_bytes")            /* their bytes, as relayed */                                                \
  COUNTED(inCut, "in_cut")                /* datagrams from clients cut to the limit */                                \
  COUNTED(out, "out")                     /* replies relayed to clients */                                             \
  COUNTED(outBytes, "out_bytes")          /* their bytes, as relayed */                                                \
  COUNTED(outCut, "out_cut")              /* replies cut to the limit */                                               \
  COUNTED(dialFailed, "dial_failed")      /* new clients whose upstream socket was not opened */                       \
  COUNTED(inDropped, "in_dropped")        /* datagrams from clients that could not be sent */                          \
  COUNTED(outDropped, "out_dropped")      /* replies that could not be sent */                                         \
  READ(logDropped, "log_dropped")         /* log lines lost while standard error could not take them */                \
  COUNTED(endedEarly, "ended_early")      /* sessions ended before their idle limit, for new clients */                \
  COUNTED(ringEmpty, "ring_empty")        /* receives that found their loop's buffer ring empty, armed again */        \
  COUNTED(ringLost, "ring_lost")          /* completions a full ring lost: datagrams, or ends of sends and receives */ \
  READ(kernelDeclined, "kernel_declined") /* sessions the in-kernel path left to the sockets, wholly or one way */     \
  READ(kernelPassed, "kernel_passed")     /* datagrams of sessions in the kernel too long for it, left to the sockets */

// For a figure that a use of the list leaves out.
#define TARNWICK_FIGURE_SKIP(member, name)

struct Stats {
#define TARNWICK_STATS_FIELD(member, name) uint64_t member = 0;
  TARNWICK_FIGURES(TARNWICK_STATS_FIELD, TARNWICK_STATS_FIELD)
#undef TARNWICK_STATS_FIELD

  bool operator==(const Stats&) const = default;
};

// Each figure with its name in the texts, in the stats line's order: what
// every form of the figures (the stats line, the status, the metrics) is
// made from.
struct Figure {
  std::string_view name;
  uint64_t Stats::*value;
};
inline constexpr Figure figures[] = {
#define TARNWICK_FIGURE_ENTRY(member, name) Figure{name, &Stats::member},
    TARNWICK_FIGURES(TARNWICK_FIGURE_ENTRY, TARNWICK_FIGURE_ENTRY)
#undef TARNWICK_FIGURE_ENTRY
};
// The place in `figures` of a name, or noFigure: a place, not an address,
// so that the checks made at compile time hold in every build kind.
inline constexpr std::size_t noFigure = SIZE_MAX;
constexpr std::size_t figureIndex(std::string_view name) {
  for (std::size_t i = 0; i < std::size(figures); ++i)
    if (figures[i].name == name) return i;
  return noFigure;
}

// The longest stats line: " name=" and at most 20 digits for each figure.
inline constexpr std::size_t statsLineMost = [] {
  std::size_t most = sizeof("stats") - 1;
#define TARNWICK_FIGURE_NAME(member, name) name,
  for (const std::string_view name : {TARNWICK_FIGURES(TARNWICK_FIGURE_NAME, TARNWICK_FIGURE_NAME)})
    most += 1 + name.size() + 1 + 20;
#undef TARNWICK_FIGURE_NAME
  return most;
}();

// "stats sessions=N created=N ..." for the log, over what `line` held. In
// room kept from before (statsLineMost) it allocates nothing, so a relay
// short of memory still tells its figures.
void statsLine(const Stats& s, std::string& line);
std::string statsLine(const Stats& s);
// The figures of a line as statsLine forms it; nothing for any other text.
std::optional<Stats> parseStatsLine(std::string_view line);
// The figures for systemd's status line, and the engine the loops serve
// with ("io_uring" or "epoll", as Client::engine names it).
std::string statusText(const Stats& s, std::string_view engine);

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
#define TARNWICK_COUNTERS_FIELD(member, name) Counter member;
  TARNWICK_FIGURES(TARNWICK_COUNTERS_FIELD, TARNWICK_FIGURE_SKIP)
#undef TARNWICK_COUNTERS_FIELD

  // Adds these counts to `s`.
  void addTo(Stats& s) const;
};

}  // namespace udpproxy
