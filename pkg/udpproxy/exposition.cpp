// SPDX-License-Identifier: Apache-2.0
// The figures under their metrics' names, in the two forms a scrape asks for.
#include "exposition.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "rules.h"

namespace udpproxy {
namespace {

// Text joined at compile time: the help texts name the relay's rules as
// rules.h has them.
template <std::size_t N>
struct Text {
  std::array<char, N> chars{};
  constexpr operator std::string_view() const { return {chars.data(), N}; }
};

template <std::size_t N>
constexpr Text<N - 1> literal(const char (&s)[N]) {
  Text<N - 1> t;
  std::copy_n(s, N - 1, t.chars.begin());
  return t;
}

template <std::size_t N, std::size_t M>
constexpr Text<N + M> operator+(const Text<N>& a, const Text<M>& b) {
  Text<N + M> t;
  std::copy(b.chars.begin(), b.chars.end(), std::copy(a.chars.begin(), a.chars.end(), t.chars.begin()));
  return t;
}

constexpr std::size_t digitsOf(uint64_t v) { return v < 10 ? 1 : 1 + digitsOf(v / 10); }

template <uint64_t V>
constexpr Text<digitsOf(V)> decimal() {
  Text<digitsOf(V)> t;
  uint64_t v = V;
  for (auto at = t.chars.rbegin(); at != t.chars.rend(); ++at, v /= 10) *at = static_cast<char>('0' + v % 10);
  return t;
}

constexpr auto prunedHelp = literal("Sessions removed after ") + decimal<maxIdle.count()>() + literal(" s idle.");
constexpr auto cutHelp = literal("Datagrams relayed cut to the limit: ") + decimal<maxRequest>() +
                         literal(" bytes in, ") + decimal<maxReply>() + literal(" bytes out.");

// One sample of a metric: its direction label ("" for none) and the figure
// of the stats line it tells.
struct Sample {
  std::string_view direction;
  std::string_view figure;
};

// A metric and its samples; a counter's samples are named with "_total".
struct Metric {
  std::string_view name;
  bool counter;
  std::string_view unit;  // "" for none; the name ends in it
  std::string_view help;
  Sample samples[2];  // the second's figure "" for a single one
};

// Every figure of the stats line, each in one sample. The directions are
// a fixed set, so each metric has at most two series.
constexpr Metric metrics[] = {
    {"tarnwick_sessions", false, "", "Sessions live now.", {{"", "sessions"}}},
    {"tarnwick_sessions_created", true, "", "Sessions made since the relay started.", {{"", "created"}}},
    {"tarnwick_sessions_pruned", true, "", prunedHelp, {{"", "pruned"}}},
    {"tarnwick_sessions_ended_early",
     true,
     "",
     "Sessions ended before their idle limit to make room for new clients.",
     {{"", "ended_early"}}},
    {"tarnwick_ring_empty",
     true,
     "",
     "Receives of the io_uring engine that found their loop's buffers all taken, and were armed again.",
     {{"", "ring_empty"}}},
    {"tarnwick_ring_lost",
     true,
     "",
     "Completions the io_uring engine lost, its completion queue full and no memory to keep them: each a datagram, or "
     "the end of a send or a receive.",
     {{"", "ring_lost"}}},
    {"tarnwick_relayed_datagrams",
     true,
     "",
     "Datagrams relayed: in, from clients to the target; out, replies to clients.",
     {{"in", "in"}, {"out", "out"}}},
    {"tarnwick_relayed_bytes",
     true,
     "bytes",
     "Bytes of the datagrams relayed, as relayed.",
     {{"in", "in_bytes"}, {"out", "out_bytes"}}},
    {"tarnwick_cut_datagrams", true, "", cutHelp, {{"in", "in_cut"}, {"out", "out_cut"}}},
    {"tarnwick_dropped_datagrams",
     true,
     "",
     "Datagrams lost on the way: a failed send, a full socket, no memory, the relay's own.",
     {{"in", "in_dropped"}, {"out", "out_dropped"}}},
    {"tarnwick_dial_failures",
     true,
     "",
     "Datagrams of new clients for which no upstream socket could be opened.",
     {{"", "dial_failed"}}},
    {"tarnwick_log_dropped_lines",
     true,
     "",
     "Log lines lost while standard error could not take them.",
     {{"", "log_dropped"}}},
    {"tarnwick_kernel_declined_sessions",
     true,
     "",
     "Sessions the in-kernel path left to the sockets, wholly or one way, when they were entered.",
     {{"", "kernel_declined"}}},
    {"tarnwick_kernel_passed_datagrams",
     true,
     "",
     "Datagrams of sessions in the kernel that it left to the sockets, too long for the way out.",
     {{"", "kernel_passed"}}},
};

// The process's own, named as the official client libraries name them,
// and the build's: no figures of the stats line, read when a scrape asks.
struct ProcessMetric {
  std::string_view name;
  bool counter;
  std::string_view unit;
  std::string_view help;
  double (*value)(const ProcessFigures&);
};

constexpr ProcessMetric processMetrics[] = {
    {"process_cpu_seconds", true, "seconds", "Total user and system CPU time spent in seconds.",
     [](const ProcessFigures& p) { return p.cpuSeconds; }},
    {"process_resident_memory_bytes", false, "bytes", "Resident memory size in bytes.",
     [](const ProcessFigures& p) { return static_cast<double>(p.residentBytes); }},
    {"process_open_fds", false, "", "Number of open file descriptors.",
     [](const ProcessFigures& p) { return static_cast<double>(p.openFds); }},
    {"process_max_fds", false, "", "Maximum number of open file descriptors.",
     [](const ProcessFigures& p) { return static_cast<double>(p.maxFds); }},
    {"process_start_time_seconds", false, "seconds", "Start time of the process since unix epoch in seconds.",
     [](const ProcessFigures& p) { return p.startTimeSeconds; }},
};

constexpr std::string_view buildInfo = "tarnwick_build_info{version=\"" TARNWICK_VERSION "\"} 1\n";
// The engines' names, the longest first: the room kept is for it.
constexpr std::string_view engines[] = {"io_uring", "epoll"};
static_assert(engines[0].size() >= engines[1].size());

constexpr bool metricName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
  });
}

// Each figure in exactly one sample, each sample a figure's, and every name
// and help as both forms take them without escaping.
constexpr bool tableHolds() {
  for (const auto& f : figures) {
    int told = 0;
    for (const auto& m : metrics)
      for (const auto& s : m.samples) told += s.figure == f.name ? 1 : 0;
    if (told != 1) return false;
  }
  for (const auto& m : metrics) {
    if (!metricName(m.name) || m.name.ends_with("_total") || m.help.find_first_of("\\\n") != std::string_view::npos)
      return false;
    if (!m.unit.empty() && !m.name.ends_with(m.unit)) return false;
    if (figureIndex(m.samples[0].figure) == noFigure) return false;
    if (!m.samples[1].figure.empty() &&
        (figureIndex(m.samples[1].figure) == noFigure || m.samples[0].direction.empty()))
      return false;
  }
  return true;
}
static_assert(tableHolds(), "a figure is in no metric or in several, or a metric names no figure");

// A metric's HELP, TYPE and, in OpenMetrics, UNIT lines.
template <typename Text>
constexpr void describe(bool open, std::string_view name, bool counter, std::string_view unit, std::string_view help,
                        Text text) {
  const std::string_view total = counter ? "_total" : "";
  const std::string_view type = counter ? " counter\n" : " gauge\n";
  if (open) {
    // OpenMetrics names the family; its counter samples end in _total.
    text("# TYPE "), text(name), text(type);
    if (!unit.empty()) text("# UNIT "), text(name), text(" "), text(unit), text("\n");
    text("# HELP "), text(name), text(" "), text(help), text("\n");
  } else {
    text("# HELP "), text(name), text(total), text(" "), text(help), text("\n");
    text("# TYPE "), text(name), text(total), text(type);
  }
}

// Walks the form, handing its text to `text`, each figure's value to
// `value` and, with `withOwn`, the build's, the engine's and each of the
// process's own to `own`.
template <typename Text, typename Value, typename OwnValue>
constexpr void walk(MetricsForm form, bool withOwn, std::string_view engine, Text text, Value value, OwnValue own) {
  const bool open = form == MetricsForm::openMetrics;
  for (const auto& m : metrics) {
    const std::string_view total = m.counter ? "_total" : "";
    describe(open, m.name, m.counter, m.unit, m.help, text);
    for (const auto& s : m.samples) {
      if (s.figure.empty()) continue;
      text(m.name), text(total);
      if (!s.direction.empty()) text("{direction=\""), text(s.direction), text("\"}");
      text(" ");
      value(figures[figureIndex(s.figure)]);
      text("\n");
    }
  }
  if (withOwn) {
    describe(open, "tarnwick_build_info", false, "", "The relay's version, as a label; always 1.", text);
    text(buildInfo);
    describe(open, "tarnwick_engine_info", false, "",
             "The engine the relay's loops serve with, io_uring or epoll, as a label; always 1.", text);
    text("tarnwick_engine_info{engine=\""), text(engine), text("\"} 1\n");
    for (const auto& o : processMetrics) {
      describe(open, o.name, o.counter, o.unit, o.help, text);
      text(o.name), text(o.counter ? "_total " : " ");
      own(o);
      text("\n");
    }
  }
  if (open) text("# EOF\n");
}

constexpr std::size_t textMost = [] {
  std::size_t most = 0;
  for (const MetricsForm form : {MetricsForm::text, MetricsForm::openMetrics}) {
    std::size_t size = 0;
    // A double in its shortest form takes at most 24 characters.
    walk(
        form, true, engines[0], [&](std::string_view part) { size += part.size(); }, [&](const Figure&) { size += 20; },
        [&](const ProcessMetric&) { size += 24; });
    most = std::max(most, size);
  }
  return most;
}();

}  // namespace

std::size_t metricsTextMost() { return textMost; }

void metricsText(const Stats& s, MetricsForm form, std::string& text, const Own* own) {
  // Appends within the room `text` has when it has enough: no allocation then.
  text.clear();
  walk(
      form, own != nullptr, own != nullptr ? own->engine : "", [&](std::string_view part) { text.append(part); },
      [&](const Figure& f) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, s.*f.value).ptr;
        text.append(digits, end);
      },
      [&](const ProcessMetric& o) {
        char digits[32];
        const auto end = std::to_chars(digits, digits + sizeof digits, o.value(own->process)).ptr;
        text.append(digits, end);
      });
}

std::string metricsText(const Stats& s, MetricsForm form, const Own* own) {
  std::string text;
  metricsText(s, form, text, own);
  return text;
}

}  // namespace udpproxy
