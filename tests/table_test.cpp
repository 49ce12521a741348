// SPDX-License-Identifier: Apache-2.0
// The session table: one session a client, and its removals: the sweep, a
// slice at a time (what it takes out, the room it keeps to, a table that
// grows between its slices), and the sessions chosen to end early when new
// clients find no room.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loop.h"
#include "room.h"
#include "session.h"
#include "table.h"

namespace {

constexpr int64_t idleLimit = 300;

// A session of client 10.0.0.1:`port` on `loop`, its upstream socket at
// 127.0.0.1:`upstream`, with no socket behind it.
std::shared_ptr<udpproxy::Session> sessionOn(udpproxy::Loop& loop, uint16_t port, uint16_t upstream) {
  sockaddr_in client{};
  client.sin_family = AF_INET;
  client.sin_addr.s_addr = htonl(0x0a000001);
  client.sin_port = htons(port);
  udpproxy::ClientAddr up{};
  up.in4 = client;
  up.in4.sin_addr.s_addr = htonl(0x7f000001);
  up.in4.sin_port = htons(upstream);
  return std::make_shared<udpproxy::Session>(loop, -1, "127.0.0.1:53", reinterpret_cast<const sockaddr*>(&client),
                                             sizeof client, udpproxy::LocalAddr{}, up);
}

class Sweep : public ::testing::Test {
 protected:
  // A session of client 10.0.0.1:`port`, last active at `at`, with no
  // socket behind it: the sweep reads only its times and addresses. Made
  // then, unless its history `h` says otherwise.
  void add(uint16_t port, int64_t at, std::optional<udpproxy::Session::History> h = {}, udpproxy::Loop* on = nullptr) {
    if (!on) on = loop->get();
    on->now = at;
    auto s = sessionOn(*on, port, port);
    if (h) s->resume(*h, at);
    char key[udpproxy::maxAddrText], up[udpproxy::maxAddrText];
    sessions.emplace(std::string(udpproxy::formatAddr(&s->caddr().sa, key)), s);
    upstreams.emplace(udpproxy::formatAddr(&s->upstream().sa, up));
  }
  // One slice, with room for `room` removals kept before it, as the pruner
  // keeps it.
  bool slice(int64_t now, std::size_t entries, std::size_t room) {
    udpproxy::Removed removed;
    removed.sessions.reserve(room);
    removed.upstreams.reserve(room);
    const bool done = udpproxy::sweepIdle(sessions, upstreams, now, idleLimit, place, entries, removed);
    EXPECT_LE(removed.sessions.size(), room);
    EXPECT_EQ(removed.sessions.capacity(), room) << "grew under the lock";
    EXPECT_EQ(removed.upstreams.size(), removed.sessions.size());
    taken += removed.sessions.size();
    return done;
  }

  udpproxy::Result<std::unique_ptr<udpproxy::Loop>> loop =
      udpproxy::Loop::make(udpproxy::SysCalls::system(), udpproxy::monotonicNow);
  udpproxy::UdpSocket proxy{-1};
  udpproxy::SessionMap sessions;
  udpproxy::KeySet upstreams;
  udpproxy::SweepPlace place;
  std::size_t taken = 0;
};

// Idle for more than the limit goes; exactly the limit, or less, stays.
TEST_F(Sweep, TakesOutWhatIsIdleForMoreThanTheLimit) {
  add(1000, 0);    // idle 301 at 301
  add(1001, 1);    // exactly 300
  add(1002, 200);  // 101
  while (!slice(301, 2048, 2048)) {
  }
  EXPECT_EQ(taken, 1u);
  EXPECT_EQ(sessions.size(), 2u);
  EXPECT_EQ(upstreams.size(), 2u);
  EXPECT_FALSE(sessions.contains("10.0.0.1:1000"));
}

// A slice never takes out more than the room kept for it; the walk goes on
// in the next slice and misses nothing.
TEST_F(Sweep, NeverTakesOutMoreThanItsRoom) {
  for (uint16_t i = 0; i < 100; ++i) add(1000 + i, 0);
  int slices = 0;
  while (!slice(1000, 2048, 3) && ++slices < 1000) {
  }
  EXPECT_EQ(taken, 100u);
  EXPECT_TRUE(sessions.empty());
}

// New clients that arrive between slices make the table rehash; every
// session that was idle when the sweep began still goes in that sweep.
TEST_F(Sweep, MissesNoneWhenTheTableRehashesBetweenSlices) {
  constexpr uint16_t idle = 200;
  for (uint16_t i = 0; i < idle; ++i) add(1000 + i, 0);
  const int64_t sweepAt = 1000;
  const std::size_t buckets = sessions.bucket_count();
  bool done = slice(sweepAt, 16, 1024);
  for (uint16_t next = 5000; !done && next < 20000; next += 500) {
    // Clients newer than the sweep: none of them is idle.
    for (uint16_t i = 0; i < 500; ++i) add(next + i, sweepAt);
    done = slice(sweepAt, 16, 1024);
  }
  while (!done) done = slice(sweepAt, 16, 1024);
  EXPECT_NE(sessions.bucket_count(), buckets) << "the table did not rehash";
  EXPECT_EQ(taken, idle);
  for (uint16_t i = 0; i < idle; ++i) EXPECT_FALSE(sessions.contains("10.0.0.1:" + std::to_string(1000 + i)));
}

// Which sessions end early, of clients 10.0.0.1:PORT, judged at 1000 in a
// shortage that began at 500, proven after 2 and quiet after 60.
constexpr udpproxy::Standards standards{.now = 1000, .shortageSince = 500, .provenAfter = 2, .quietAfter = 60};

struct Past {
  uint16_t port;
  int64_t born, fromClient;
  bool replied;
  int64_t lastActive;
};
// Made in the shortage: one datagram, several back to back, or over less
// than the proof's span, each answered.
Past flood(uint16_t port, int64_t at) { return {port, at, at + 1, true, at + 1}; }
// Both ways for seconds, active lately.
Past established(uint16_t port, int64_t last) { return {port, 0, last, true, last}; }

struct EarlyCase {
  const char* name;
  std::vector<Past> sessions;
  std::size_t most;
  std::vector<uint16_t> ended;  // the ports chosen, in any order
  // Where none is: when the first active one goes quiet.
  int64_t soonestQuiet = INT64_MAX;
  friend void PrintTo(const EarlyCase& c, std::ostream* os) { *os << c.name; }
};

class EndEarly : public Sweep, public ::testing::WithParamInterface<EarlyCase> {};

TEST_P(EndEarly, EndsWhatAFloodCanMakeFirstAndNeverAnActiveEstablishedSession) {
  const auto& c = GetParam();
  for (const auto& p : c.sessions)
    add(p.port, p.lastActive, udpproxy::Session::History{p.born, p.fromClient, p.replied});
  std::vector<udpproxy::Chosen> chosen;
  chosen.reserve(c.most);
  const int64_t soonestQuiet = udpproxy::chooseEarly(sessions, **loop, standards, c.most, chosen);
  std::vector<uint16_t> ports;
  for (const auto& c : chosen) ports.push_back(ntohs(c.entry->second->caddr().in4.sin_port));
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, c.ended);
  EXPECT_LE(chosen.capacity(), c.most) << "grew";
  if (c.ended.empty()) {
    EXPECT_EQ(soonestQuiet, c.soonestQuiet);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, EndEarly,
    ::testing::Values(
        // What the flood made goes first, the longest idle of it first,
        // before an established session however long that has been quiet.
        EarlyCase{"FloodBeforeTheEstablished",
                  {flood(1, 600), flood(2, 520), flood(3, 900), established(8, 990), {9, 0, 100, true, 100}},
                  2,
                  {1, 2}},
        // Fewer of the flood's than the batch: only they go.
        EarlyCase{"OnlyTheUnprovenWhileThereAreAny", {flood(1, 600), {9, 0, 100, true, 100}}, 3, {1}},
        // Answered, and its client still sending seconds after its first:
        // proven, though it came in the shortage. A source that sent for
        // less than that, or that was never answered, is not.
        EarlyCase{"ProvenByBothWaysOverSeconds",
                  {{1, 600, 610, true, 990}, {2, 600, 601, true, 990}, {3, 600, 610, false, 990}},
                  3,
                  {2, 3}},
        // A sender never answered (syslog) is established by its age: it
        // spoke over seconds before the shortage began.
        EarlyCase{"UnansweredButOlderThanTheShortage",
                  {{1, 100, 990, false, 990}, {2, 499, 990, false, 990}, {3, 500, 990, false, 990}},
                  3,
                  {3}},
        // Exactly the proof's span proves; a moment less does not.
        EarlyCase{"ProvenAtExactlyTwoSeconds", {{1, 600, 602, true, 990}, {2, 600, 601, true, 990}}, 2, {2}},
        // The target's own traffic keeps no session active: it answers
        // forged sources as readily, and a streaming one goes on by itself.
        EarlyCase{"OnlyItsClientKeepsASessionActive", {{1, 0, 100, true, 999}, established(2, 990)}, 2, {1}},
        // A single exchange long before the shortage proves nothing.
        EarlyCase{"OneExchangeBeforeTheShortage", {{1, 100, 100, true, 100}, established(8, 900)}, 2, {1}},
        // Nothing unproven left: the quiet established ones, the longest
        // idle first; one active within the last 60 never.
        EarlyCase{"QuietWhenNothingUnprovenIsLeft",
                  {{7, 0, 100, true, 100}, {8, 0, 900, true, 900}, {9, 0, 300, true, 300}, established(6, 941)},
                  2,
                  {7, 9}},
        // Exactly 60 since its client last sent is active still; it goes
        // quiet just after.
        EarlyCase{"NeverAnActiveEstablishedSession",
                  {established(1, 940), established(2, 999), established(3, 1000)},
                  4,
                  {},
                  1001},
        EarlyCase{"NothingFromAnEmptyTable", {}, 4, {}}),
    [](const auto& info) { return info.param.name; });

// The loop that needs a port ends a few of its own sessions too, in place
// of the most valuable others, so that its client has one at once: only of
// the standing the batch ends.
TEST_F(Sweep, TheLoopThatNeedsRoomEndsAFewOfItsOwn) {
  auto other = udpproxy::Loop::make(udpproxy::SysCalls::system(), udpproxy::monotonicNow);
  ASSERT_TRUE(other);
  for (uint16_t port = 1; port <= 6; ++port)
    add(port, 600 + port, udpproxy::Session::History{600, 600, true}, other->get());
  add(7, 100, udpproxy::Session::History{0, 100, true});  // quiet: kept while the unproven are left
  add(8, 660, udpproxy::Session::History{600, 600, true});
  add(9, 650, udpproxy::Session::History{600, 600, true});
  std::vector<udpproxy::Chosen> chosen;
  chosen.reserve(3);
  udpproxy::chooseEarly(sessions, **loop, standards, 3, chosen);
  std::vector<uint16_t> ports;
  for (const auto& c : chosen) ports.push_back(ntohs(c.entry->second->caddr().in4.sin_port));
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<uint16_t>{1, 8, 9}));
  sessions.clear();  // before the loop they refer to
}

// The first session entered for a client serves it, and a later one is
// told so; the upstream addresses are known while their sessions are in
// the table; a session of another loop is held for the loop that finds it;
// what is taken out, and only what is still there, leaves with its
// upstream address.
TEST(Table, OneSessionAClientItsUpstreamKnownUntilItIsTakenOut) {
  auto loop = udpproxy::Loop::make(udpproxy::SysCalls::system(), udpproxy::monotonicNow);
  auto other = udpproxy::Loop::make(udpproxy::SysCalls::system(), udpproxy::monotonicNow);
  ASSERT_TRUE(loop && other);
  udpproxy::UdpSocket proxy{-1};
  udpproxy::SessionTable table;
  const auto first = sessionOn(**loop, 1000, 2000), second = sessionOn(**loop, 1000, 2001);
  const auto elsewhere = sessionOn(**other, 1001, 2002);
  char key[udpproxy::maxAddrText];
  std::shared_ptr<udpproxy::Session> held;
  EXPECT_EQ(table.insertOrGet(udpproxy::keyOf(&first->caddr().sa, key), first, held), first.get());
  EXPECT_EQ(table.insertOrGet(udpproxy::keyOf(&second->caddr().sa, key), second, held), first.get());
  EXPECT_FALSE(held) << "held a session of the same loop";
  EXPECT_EQ(table.insertOrGet(udpproxy::keyOf(&elsewhere->caddr().sa, key), elsewhere, held), elsewhere.get());
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.holds(*first));
  EXPECT_FALSE(table.holds(*second));

  auto found = table.find("10.0.0.1:1000", **loop, held);
  EXPECT_EQ(found.session, first.get());
  EXPECT_FALSE(held);
  found = table.find("10.0.0.1:1001", **loop, held);
  EXPECT_EQ(found.session, elsewhere.get());
  EXPECT_EQ(held, elsewhere);
  found = table.find("127.0.0.1:2000", **loop, held);
  EXPECT_EQ(found.session, nullptr);
  EXPECT_TRUE(found.upstream);
  EXPECT_FALSE(table.find("127.0.0.1:2001", **loop, held).upstream) << "the upstream of a session never entered";
  const auto all = table.snapshot();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);

  udpproxy::Removed removed;
  removed.sessions.reserve(2);
  removed.upstreams.reserve(2);
  const std::vector<std::shared_ptr<udpproxy::Session>> ending{first, second};
  table.takeOut(ending, removed);
  ASSERT_EQ(removed.sessions.size(), 1u);
  EXPECT_EQ(removed.sessions[0].mapped(), first);
  EXPECT_EQ(removed.upstreams.size(), 1u);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(table.holds(*first));
  EXPECT_FALSE(table.find("127.0.0.1:2000", **loop, held).upstream);
  EXPECT_EQ(table.find("10.0.0.1:1000", **loop, held).session, nullptr);
}

}  // namespace
