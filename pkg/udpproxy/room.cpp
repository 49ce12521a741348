// SPDX-License-Identifier: Apache-2.0
// Choosing the sessions that end early for new clients.
#include "room.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace udpproxy {
namespace {

// How many of its own sessions the loop that needs room ends at least,
// where it has them.
constexpr std::size_t ownFew = 32;

// A session's worth, read once.
Chosen worthOf(const SessionMap::value_type& entry, const Session::History& h, const Standards& at) {
  return {standingOf(h, at), entry.second->lastActive(), &entry};
}

}  // namespace

unsigned shortageOf(int error) {
  switch (error) {
    // What a connect answers when no ephemeral port is left to bind it to.
    // Other failures (no source address, no route) are no shortage: ending
    // sessions would not mend them.
    case EAGAIN:
      return noPort;
    case EMFILE:
    case ENFILE:
      return noDescriptor;
    default:
      return 0;
  }
}

std::string_view shortageText(unsigned shortages) {
  switch (shortages) {
    case noPort:
      return "no local port left";
    case noDescriptor:
      return "no descriptor left";
    default:
      return "no local port or descriptor left";
  }
}

std::size_t earlyBatch(std::size_t sessions) { return std::clamp<std::size_t>(sessions / 32, 1, 1024); }

int64_t chooseEarly(const SessionMap& sessions, const Loop& own, const Standards& at, std::size_t most,
                    std::vector<Chosen>& chosen) {
  chosen.clear();
  int64_t soonestQuiet = INT64_MAX;
  if (most == 0) return soonestQuiet;
  // A heap of the least valuable seen so far, the most valuable of them on
  // top: one look at each session, and no order kept among the rest.
  auto worthLess = [](const Chosen& a, const Chosen& b) { return a.worthLess(b); };
  // The loop's own least valuable few, least first.
  std::array<Chosen, ownFew> ownLeast{};
  std::size_t owned = 0;
  for (const auto& entry : sessions) {
    const Session::History h = entry.second->history();
    const Chosen c = worthOf(entry, h, at);
    if (c.standing == Standing::active) {
      soonestQuiet = std::min(soonestQuiet, h.fromClient + at.quietAfter + 1);
      continue;
    }
    if (&entry.second->loop() == &own && (owned < ownFew || c.worthLess(ownLeast[ownFew - 1]))) {
      std::size_t place = std::min(owned, ownFew - 1);
      for (; place > 0 && c.worthLess(ownLeast[place - 1]); --place) ownLeast[place] = ownLeast[place - 1];
      ownLeast[place] = c;
      owned = std::min(owned + 1, ownFew);
    }
    if (chosen.size() < most) {
      chosen.push_back(c);
      std::push_heap(chosen.begin(), chosen.end(), worthLess);
    } else if (c.worthLess(chosen.front())) {
      std::pop_heap(chosen.begin(), chosen.end(), worthLess);
      chosen.back() = c;
      std::push_heap(chosen.begin(), chosen.end(), worthLess);
    }
  }
  // While an unproven session is among them, the quiet ones stay.
  const bool anyUnproven =
      std::any_of(chosen.begin(), chosen.end(), [](const Chosen& c) { return c.standing == Standing::unproven; });
  if (anyUnproven) std::erase_if(chosen, [](const Chosen& c) { return c.standing != Standing::unproven; });
  const Standing ending = anyUnproven ? Standing::unproven : Standing::quiet;
  // The loop's own of the same kind join them, each in place of the most
  // valuable other, so that its client gets a port back at once however
  // quickly another loop takes the ones freed.
  std::sort(chosen.begin(), chosen.end(), worthLess);
  auto ownOf = [&own](const Chosen& c) { return &c.entry->second->loop() == &own; };
  std::size_t replaceable = chosen.size();
  for (std::size_t i = 0; i < owned && i < most; ++i) {
    const Chosen& mine = ownLeast[i];
    if (mine.standing != ending ||
        std::any_of(chosen.begin(), chosen.end(), [&](const Chosen& c) { return c.entry == mine.entry; }))
      continue;
    if (chosen.size() < most) {
      chosen.push_back(mine);
    } else {
      while (replaceable > 0 && ownOf(chosen[replaceable - 1])) --replaceable;
      if (replaceable == 0) break;
      chosen[--replaceable] = mine;
    }
  }
  return soonestQuiet;
}

}  // namespace udpproxy
