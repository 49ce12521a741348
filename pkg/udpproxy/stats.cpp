// SPDX-License-Identifier: Apache-2.0
// The relay's counts, summed and told.
#include "stats.h"

#include <charconv>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace udpproxy {
namespace {

using Field = std::pair<std::string_view, uint64_t>;

// Appends within `text`'s room when it has enough: no allocation then.
void fields(std::string& text, std::initializer_list<Field> list) {
  for (const auto& [name, value] : list) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text.append(" ").append(name).append("=").append(digits, end);
  }
}

}  // namespace

void statsLine(const Stats& s, std::string& line) {
  line.assign("stats");
  fields(line, {{"sessions", s.sessions},
                {"created", s.created},
                {"pruned", s.pruned},
                {"in", s.in},
                {"in_bytes", s.inBytes},
                {"in_cut", s.inCut},
                {"out", s.out},
                {"out_bytes", s.outBytes},
                {"out_cut", s.outCut},
                {"dial_failed", s.dialFailed},
                {"in_dropped", s.inDropped},
                {"out_dropped", s.outDropped},
                {"log_dropped", s.logDropped}});
}

std::string statsLine(const Stats& s) {
  std::string line;
  statsLine(s, line);
  return line;
}

std::string statusText(const Stats& s) {
  auto n = [](uint64_t v) { return std::to_string(v); };
  return n(s.sessions) + " sessions; in " + n(s.in) + " (cut " + n(s.inCut) + ", dropped " + n(s.inDropped) +
         "); out " + n(s.out) + " (cut " + n(s.outCut) + ", dropped " + n(s.outDropped) + ")";
}

void Counters::addTo(Stats& s) const {
  s.created += created.get();
  s.pruned += pruned.get();
  s.in += in.get();
  s.inBytes += inBytes.get();
  s.inCut += inCut.get();
  s.out += out.get();
  s.outBytes += outBytes.get();
  s.outCut += outCut.get();
  s.dialFailed += dialFailed.get();
  s.inDropped += inDropped.get();
  s.outDropped += outDropped.get();
}

}  // namespace udpproxy
