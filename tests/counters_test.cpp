// SPDX-License-Identifier: Apache-2.0
// What the relay counts, for a table of traffic: each row's datagrams and the
// exact figures they leave.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "faults.h"
#include "relay.h"
#include "stats.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// The expected figures are compared whole, so one that a row does not name must keep its default
// in the relay too.
struct Traffic {
  const char* name;
  std::size_t request;
  std::size_t reply;  // 0: the target does not answer
  enum { answered, refused, noDescriptor } target;
  udpproxy::Stats expected;
  friend void PrintTo(const Traffic& t, std::ostream* os) { *os << t.name; }
};

// Sets sessions and created from one number, which fits only rows where no session has ended by
// the time the figures are read. The last two default to zero for rows that lose nothing.
udpproxy::Stats stats(uint64_t sessions, uint64_t in, uint64_t inBytes, uint64_t inCut, uint64_t out, uint64_t outBytes,
                      uint64_t outCut, uint64_t dialFailed = 0, uint64_t inDropped = 0) {
  udpproxy::Stats s;
  s.sessions = s.created = sessions;
  s.in = in;
  s.inBytes = inBytes;
  s.inCut = inCut;
  s.out = out;
  s.outBytes = outBytes;
  s.outCut = outCut;
  s.dialFailed = dialFailed;
  s.inDropped = inDropped;
  return s;
}

class Counters : public ::testing::TestWithParam<Traffic> {};

TEST_P(Counters, CountWhatWasRelayedCutAndDropped) {
  const auto& t = GetParam();
  faults::Reset reset;
  // Declared before the relay, so it outlives it and is in place when the refusal is logged.
  CapturedStderr err;
  Udp target(AF_INET);
  const uint16_t refusing = freePort(AF_INET);
  udpproxy::Options options;
  options.sys = &faults::calls();
  Relay relay("127.0.0.1:0", t.target == Traffic::refused ? hostPort(AF_INET, refusing) : target.address(), options);
  // Set once the relay is built, so that its construction does not meet the failure. The datagram
  // then opens no session: the row expects one dialFailed and one inDropped, while in stays 0.
  if (t.target == Traffic::noDescriptor) faults::fail(faults::socketCall, EMFILE);
  Udp client(AF_INET);
  client.sendTo(std::string(t.request, 'q'), "127.0.0.1", relay.port());
  switch (t.target) {
    case Traffic::answered: {
      // The reply must go to the address this datagram came from, which is the relay's and not the
      // client's, or it would not be relayed back and counted.
      auto got = target.receive();
      ASSERT_TRUE(got);
      target.sendTo(std::string(t.reply, 'r'), got->from);
      ASSERT_TRUE(client.receive());
      break;
    }
    case Traffic::refused:  // the refusal has been read, after the datagram went
      ASSERT_TRUE(err.waitFor("Connection refused"));
      break;
    case Traffic::noDescriptor:  // the line goes before the figures move: wait for those
      break;
  }
  // The figures may move after the datagram is seen, so this waits for the whole set. Comparing
  // the result again makes a mismatch print both sides.
  EXPECT_EQ(relay.statsOnce([&](const auto& s) { return s == t.expected; }), t.expected);
}

// With the default options a request is cut at 2048 bytes and a reply at 1024. The cut figures
// count datagrams, not lost bytes: 2049 and 60000 both leave inBytes 2048 and inCut 1. A refused
// datagram still counts as in, because it was sent.
INSTANTIATE_TEST_SUITE_P(
    Traffic, Counters,
    ::testing::Values(Traffic{"BelowTheLimits", 100, 200, Traffic::answered, stats(1, 1, 100, 0, 1, 200, 0)},
                      Traffic{"AtTheLimits", 2048, 1024, Traffic::answered, stats(1, 1, 2048, 0, 1, 1024, 0)},
                      Traffic{"OverTheLimits", 2049, 1025, Traffic::answered, stats(1, 1, 2048, 1, 1, 1024, 1)},
                      Traffic{"FarOverTheLimits", 60000, 60000, Traffic::answered, stats(1, 1, 2048, 1, 1, 1024, 1)},
                      Traffic{"RefusedTarget", 10, 0, Traffic::refused, stats(1, 1, 10, 0, 0, 0, 0)},
                      Traffic{"NoDescriptorLeft", 10, 0, Traffic::noDescriptor, stats(0, 0, 0, 0, 0, 0, 0, 1, 1)}),
    [](const auto& info) { return info.param.name; });

TEST(StatsLine, NamesEveryFigureInOrder) {
  // Each figure has its own value, so two that change places in the line are noticed.
  udpproxy::Stats s{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  const std::string line =
      "stats sessions=1 created=2 pruned=3 in=4 in_bytes=5 in_cut=6 out=7 out_bytes=8 out_cut=9 dial_failed=10 "
      "in_dropped=11 out_dropped=12 log_dropped=13 ended_early=14 ring_empty=15 ring_lost=16 kernel_declined=17 "
      "kernel_passed=18";
  // These figures, as operators' scripts read them; a figure added later
  // follows them.
  EXPECT_EQ(udpproxy::statsLine(s).substr(0, line.size()), line);
  EXPECT_EQ(udpproxy::parseStatsLine(udpproxy::statsLine(s)), s);
  EXPECT_EQ(udpproxy::statusText(s, "io_uring"),
            "1 sessions; in 4 (cut 6, dropped 11); out 7 (cut 9, dropped 12); ended early 14; engine io_uring");
  EXPECT_EQ(udpproxy::statusText({}, "epoll"),
            "0 sessions; in 0 (cut 0, dropped 0); out 0 (cut 0, dropped 0); ended early 0; engine epoll");
}

TEST(StatsLine, IsFormedInTheRoomKeptForIt) {
  udpproxy::Stats most;
// The largest value has the most digits, which makes the line as long as it can get. The list is
// given this macro for both of its kinds of figure, so none is left short.
#define TARNWICK_TEST_MOST(member, name) most.member = UINT64_MAX;
  TARNWICK_FIGURES(TARNWICK_TEST_MOST, TARNWICK_TEST_MOST)
#undef TARNWICK_TEST_MOST
  std::string line;
  line.reserve(udpproxy::statsLineMost);
  // An unchanged pointer after the call shows that the string did not reallocate; the size check
  // below shows that the reserved length is exact, not merely enough.
  const char* room = line.data();
  udpproxy::statsLine(most, line);
  EXPECT_EQ(line.data(), room);
  EXPECT_EQ(line.size(), udpproxy::statsLineMost);
  EXPECT_EQ(udpproxy::parseStatsLine(line), most);
}

TEST(StatsLine, ReadsBackOnlyWhatItForms) {
  const std::string line = udpproxy::statsLine({});
  // All figures are zero here, so the line ends in a single 0. Dropping that character leaves the
  // last figure without a value, and putting -1 or a run of nines in its place tries a sign and a
  // number beyond 64 bits.
  for (const std::string& other :
       {std::string(), std::string("stats"), line + " ", line.substr(0, line.size() - 1), "x" + line,
        line.substr(0, line.find(" created")) + line.substr(line.find(" pruned")),
        line.substr(0, line.size() - 1) + "-1", line.substr(0, line.size() - 1) + "99999999999999999999999"})
    EXPECT_EQ(udpproxy::parseStatsLine(other), std::nullopt) << other;
}

// Every figure that a loop counts is summed, each into its own.
TEST(Counters, AddEachCountToItsOwnFigure) {
  udpproxy::Counters loop;
  udpproxy::Stats expected;
  uint64_t n = 0;
// Every figure gets a different count, so one added into another's place shows. The sum is taken
// twice below: the third figure counts 3 and must read 6, which fails if addTo assigns instead of
// adding.
#define TARNWICK_TEST_COUNT(member, name) \
  loop.member.add(++n);                   \
  expected.member = 2 * n;
  // Figures of the second kind are skipped, so they must come out of addTo unchanged.
  TARNWICK_FIGURES(TARNWICK_TEST_COUNT, TARNWICK_FIGURE_SKIP)
#undef TARNWICK_TEST_COUNT
  udpproxy::Stats s;
  loop.addTo(s);
  loop.addTo(s);
  EXPECT_EQ(s, expected);
}

}  // namespace
