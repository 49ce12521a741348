// SPDX-License-Identifier: Apache-2.0
// The relay's counts, summed and told.
#include "stats.h"

#include <charconv>
#include <cstddef>
#include <string_view>

namespace udpproxy {
namespace {

// systemd's status line, with the figures named as the stats line names
// them.
constexpr std::string_view statusForm =
    "{sessions} sessions; in {in} (cut {in_cut}, dropped {in_dropped}); out {out} (cut {out_cut}, dropped "
    "{out_dropped}); ended early {ended_early}";

// Walks `form`, handing its text to `text` and each "{name}" to `figure`;
// false where a brace is unpaired or a name is no figure's.
template <typename Text, typename Value>
constexpr bool fill(std::string_view form, Text text, Value figure) {
  for (std::size_t pos = 0; pos < form.size();) {
    const std::size_t open = form.find('{', pos);
    text(form.substr(pos, open - pos));
    if (open == std::string_view::npos) break;
    const std::size_t close = form.find('}', open);
    if (close == std::string_view::npos) return false;
    const std::size_t f = figureIndex(form.substr(open + 1, close - open - 1));
    if (f == noFigure) return false;
    figure(figures[f]);
    pos = close + 1;
  }
  return true;
}

static_assert(fill(
                  statusForm, [](std::string_view) {}, [](const Figure&) {}),
              "the status names a figure that is not");

}  // namespace

void statsLine(const Stats& s, std::string& line) {
  // Appends within the room `line` has when it has enough: no allocation then.
  line.assign("stats");
  for (const auto& f : figures) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, s.*f.value).ptr;
    line.append(" ").append(f.name).append("=").append(digits, end);
  }
}

std::string statsLine(const Stats& s) {
  std::string line;
  statsLine(s, line);
  return line;
}

std::optional<Stats> parseStatsLine(std::string_view line) {
  if (!line.starts_with("stats")) return std::nullopt;
  line.remove_prefix(5);
  Stats s;
  for (const auto& f : figures) {
    if (!line.starts_with(" ") || !line.substr(1).starts_with(f.name) || line.substr(1 + f.name.size(), 1) != "=")
      return std::nullopt;
    line.remove_prefix(2 + f.name.size());
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), s.*f.value);
    if (ec != std::errc{} || end == line.data()) return std::nullopt;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
  }
  if (!line.empty()) return std::nullopt;
  return s;
}

std::string statusText(const Stats& s, std::string_view engine) {
  std::string text;
  fill(
      statusForm, [&](std::string_view part) { text.append(part); },
      [&](const Figure& f) { text.append(std::to_string(s.*f.value)); });
  // Last, after the figures the eye looks for first.
  text.append("; engine ").append(engine);
  return text;
}

void Counters::addTo(Stats& s) const {
#define TARNWICK_FIGURE_ADD(member, name) s.member += this->member.get();
  TARNWICK_FIGURES(TARNWICK_FIGURE_ADD, TARNWICK_FIGURE_SKIP)
#undef TARNWICK_FIGURE_ADD
}

}  // namespace udpproxy
