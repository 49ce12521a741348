// SPDX-License-Identifier: Apache-2.0
// Making room for new clients: which sessions end early, their ending on
// their loops, and the line that tells of it.
#include "makeroom.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "log.h"
#include "loop.h"
#include "options.h"

namespace udpproxy {
namespace {

// How long a look at the table that found nothing to end for a new client
// holds at most: until the first active session would go quiet, and no
// longer than this, whatever comes meanwhile.
constexpr int64_t nothingAgainAfter = 1'000'000'000;

}  // namespace

bool RoomMaker::make(Loop& loop, unsigned shortage) {
  const int64_t now = loop.now;
  // A shortage begins at the first want of room after an idle limit with
  // none, so that what a flood made since is not taken for what came
  // before it.
  const Standards at{.now = now, .shortageSince = shortageTime_.wanted(now, options_.idleTimeout.count())};
  // A look that found nothing to end is not made again for a while: every
  // session was established and active, and a newcomer's datagram costs no
  // walk of the table until one may have gone quiet, or a session is made.
  if (now < nothingUntil_.load(std::memory_order_relaxed)) return false;
  // What the kernel relays the sockets never see: the loader's thread
  // reads its stamps into the sessions every second, off the loops, so the
  // choice goes by what the kernel relayed a second ago at most.
  int64_t nothingBefore = 0;
  auto taken = takeForRoom(loop, at, nothingBefore);
  // Every session established and active. (Ended by another loop meanwhile
  // is not that.)
  if (nothingBefore != 0)
    nothingUntil_.store(std::min(nothingBefore, now + nothingAgainAfter), std::memory_order_relaxed);
  if (!taken || taken->sessions.empty()) return false;
  const Removed& removed = *taken;
  // Each closed as the sweep closes one; this loop's give their ports back
  // at once.
  bool own = false;
  for (const auto& node : removed.sessions) {
    Session& s = *node.mapped();
    if (&s.loop() == &loop) {
      loop.endEarly(s);
      own = true;
    } else {
      s.loop().retire(s);
    }
  }
  loop.counters.endedEarly.add(removed.sessions.size());
  // The log tells of it a while later, for everything ended meanwhile.
  shortages_.fetch_or(shortage, std::memory_order_relaxed);
  if (!tellArmed_.exchange(true) && teller_ != nullptr) teller_->armTimer(tellToken, options_.tellInterval);
  // A descriptor comes back only when its session is closed: the loop's
  // spare serves meanwhile.
  return shortage == noDescriptor ? loop.spendSpare() : own;
}

void RoomMaker::tell(const std::function<uint64_t()>& endedEarly) {
  // Cleared first: sessions ended from now on have the line after this.
  tellArmed_.store(false);
  const unsigned shortages = shortages_.exchange(0);
  const uint64_t total = endedEarly();
  const uint64_t ended = total - std::exchange(toldEarly_, total);
  if (ended == 0) return;
  // Formed on the stack, as every line the relay logs while it serves.
  constexpr std::string_view before = "ended ", after = " sessions early to make room for new clients: ";
  char line[128];
  char* at = std::copy(before.begin(), before.end(), line);
  at = std::to_chars(at, at + 20, ended).ptr;
  at = std::copy(after.begin(), after.end(), at);
  const std::string_view why = shortageText(shortages);
  at = std::copy(why.begin(), why.end(), at);
  logLine(std::string_view(line, static_cast<std::size_t>(at - line)));
}

std::expected<Removed, int> RoomMaker::takeForRoom(const Loop& own, const Standards& at, int64_t& nothingBefore) {
  std::vector<Chosen> chosen;
  std::vector<std::shared_ptr<Session>> ending;
  Removed removed;
  bool roomless = false;
  table_.takeOutChosen(
      [&](const SessionMap& sessions) {
        // A share of the table as it stands under the lock that chooses.
        const std::size_t most = earlyBatch(sessions.size());
        try {
          chosen.reserve(most);
          ending.reserve(most);
          removed.sessions.reserve(most);
          removed.upstreams.reserve(most);
        } catch (const std::bad_alloc&) {
          roomless = true;
          return;
        }
        const int64_t soonestQuiet = chooseEarly(sessions, own, at, most, chosen);
        nothingBefore = chosen.empty() ? soonestQuiet : 0;
        for (const auto& c : chosen) ending.push_back(c.entry->second);
      },
      ending, removed);
  if (roomless) return std::unexpected(ENOMEM);
  return removed;
}

int64_t RoomMaker::handedOver(int64_t now) const { return shortageTime_.handedOver(now, options_.idleTimeout.count()); }

void RoomMaker::takeBack(int64_t since, int64_t now) { shortageTime_.takeBack(since, now); }

}  // namespace udpproxy
