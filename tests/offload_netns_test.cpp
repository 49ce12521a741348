// SPDX-License-Identifier: Apache-2.0
// The in-kernel datapath to a remote target: client, relay and target each
// in a namespace of its own, on documentation addresses, linked by veth
// pairs. The kernel rewrites each datagram and sends it out of the other
// interface, both ways, with the relay's loops stopped.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "kernel.h"
#include "relay.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

struct Plan {
  int family;
  std::string client, relayClientSide, relayTargetSide, target, prefix;
};

void PrintTo(const Plan& p, std::ostream* os) { *os << p.client << " -> " << p.target; }

// Each plan with the checksums left to the interfaces (CHECKSUM_PARTIAL, as
// veth passes them) and computed and checked in full by every host.
using Setup = std::tuple<Plan, bool>;

std::string setupName(const ::testing::TestParamInfo<Setup>& info) {
  std::string name = std::get<0>(info.param).family == AF_INET ? "IPv4" : "IPv6";
  name += std::get<1>(info.param) ? "FullChecksums" : "OffloadedChecksums";
  return name;
}

class Remote : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_OFFLOAD();
    if (std::get<1>(GetParam()) && std::system("command -v ethtool >/dev/null 2>&1") != 0) {
      if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") FAIL() << "no ethtool";
      GTEST_SKIP() << "no ethtool";
    }
    const auto& p = std::get<0>(GetParam());
    client.emplace("oc");
    relay.emplace("or");
    target.emplace("ot");
    ASSERT_TRUE(client->ok() && relay->ok() && target->ok());
    ASSERT_TRUE(link(*client, "c0", *relay, "rc0") && link(*relay, "rt0", *target, "t0"));
    const std::string flags = p.family == AF_INET6 ? " nodad" : "";
    auto add = [&](const Netns& ns, const std::string& ip, const std::string& dev) {
      return ns.ip("addr add " + ip + p.prefix + " dev " + dev + flags);
    };
    ASSERT_TRUE(add(*client, p.client, "c0") && add(*relay, p.relayClientSide, "rc0") &&
                add(*relay, p.relayTargetSide, "rt0") && add(*target, p.target, "t0"));
    // Room for datagrams past the cuts in one frame: a fragment is the
    // sockets' to relay.
    for (const auto& [ns, dev] : {std::pair{&*client, "c0"}, {&*relay, "rc0"}, {&*relay, "rt0"}, {&*target, "t0"}}) {
      ASSERT_TRUE(ns->ip(std::string("link set ") + dev + " mtu 9000"));
      if (std::get<1>(GetParam())) {
        ASSERT_TRUE(ns->run(std::string("ethtool -K ") + dev + " tx off rx off"));
      }
    }
  }
  void TearDown() override {
    user.reset();
    server.reset();
    target.reset();
    relay.reset();
    client.reset();
  }
  // The target's socket and the client's, each in its namespace.
  void peers() {
    const auto& p = std::get<0>(GetParam());
    {
      InNetns at(*target);
      ASSERT_TRUE(at.ok());
      server.emplace(p.family, p.target);
    }
    InNetns at(*client);
    ASSERT_TRUE(at.ok());
    user.emplace(p.family, p.client);
  }
  std::string targetAddress() const {
    const auto& p = std::get<0>(GetParam());
    return (p.family == AF_INET ? p.target : "[" + p.target + "]") + ":" + std::to_string(server->port());
  }
  std::optional<Netns> client, relay, target;
  std::optional<Udp> server, user;
};

TEST_P(Remote, RewritesAndSendsOutOfTheOtherInterfaceBothWays) {
  const auto& p = std::get<0>(GetParam());
  ASSERT_NO_FATAL_FAILURE(peers());
  InNetns at(*relay);
  ASSERT_TRUE(at.ok());
  udpproxy::Options options;
  options.offload = true;
  Relay r(p.family == AF_INET ? "0.0.0.0:0" : "[::]:0", targetAddress(), options);
  for (int i = 0; i < 8; ++i) {
    const std::string d = "datagram " + std::to_string(i);
    // The first two with the loops serving; the rest the kernel's alone.
    if (i == 2) r.stop();
    const auto e = exchange(*user, p.relayClientSide, r.port(), *server, d, "re " + d);
    ASSERT_TRUE(e.atTarget) << d;
    EXPECT_EQ(e.atTarget->data, d);
    EXPECT_EQ(ipText(e.atTarget->from), p.relayTargetSide);
    ASSERT_TRUE(e.reply) << d;
    EXPECT_EQ(e.reply->data, "re " + d);
    EXPECT_EQ(ipText(e.reply->from), p.relayClientSide);
    EXPECT_EQ(e.reply->port(), r.port());
  }
  // Past both cuts, and nothing at all: what arrives has checksums that
  // each host took.
  for (const auto& [request, reply] : {std::pair<std::size_t, std::size_t>{3000, 1500}, {8000, 4000}, {0, 0}}) {
    SCOPED_TRACE(std::to_string(request));
    std::string q(request, 'q'), a(reply, 'a');
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<char>(i * 7);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i * 13);
    const auto e = exchange(*user, p.relayClientSide, r.port(), *server, q, a);
    ASSERT_TRUE(e.atTarget);
    EXPECT_EQ(e.atTarget->data, q.substr(0, 2048));
    ASSERT_TRUE(e.reply);
    EXPECT_EQ(e.reply->data, a.substr(0, 1024));
  }
  const auto s = r.stats();
  EXPECT_EQ(s.in, 11u);
  EXPECT_EQ(s.out, 11u);
  EXPECT_EQ(s.inCut, 2u);
  EXPECT_EQ(s.outCut, 2u);
  EXPECT_EQ(s.inDropped + s.outDropped, 0u);
}

// A link's MTU lowered under a session in the kernel: told of it, the relay
// asks the session's routes again, and what no longer fits goes through the
// sockets, which fragment it, and reaches the target whole.
TEST_P(Remote, ALinkThatShrinksUnderASessionLeavesWhatNoLongerFitsToTheSockets) {
  const auto& p = std::get<0>(GetParam());
  ASSERT_NO_FATAL_FAILURE(peers());
  InNetns at(*relay);
  ASSERT_TRUE(at.ok());
  udpproxy::Options options;
  options.offload = true;
  // No pass of its own in the test's time: what changes is told.
  options.kernelRoutesEvery = std::chrono::hours(1);
  Relay r(p.family == AF_INET ? "0.0.0.0:0" : "[::]:0", targetAddress(), options);
  std::string big(2000, 'b');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 11);
  auto answered = [&](const std::string& d) {
    const auto e = exchange(*user, p.relayClientSide, r.port(), *server, d, "re");
    return e.atTarget && e.atTarget->data == d && e.reply && e.reply->data == "re";
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(answered(big)) << i;
  const auto before = r.stats();
  EXPECT_EQ(before.kernelPassed, 0u);
  // Both ends, as a path that shrinks does: a frame past it is lost.
  ASSERT_TRUE(relay->ip("link set rt0 mtu 1500") && target->ip("link set t0 mtu 1500"));
  // The system tells the relay of it at once; a moment later every way is
  // looked at anew, long before its next pass.
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(answered(big)) << i;
  EXPECT_GE(r.stats().kernelPassed, before.kernelPassed + 10) << "the kernel went on sending what no longer fits";
  // A datagram is counted just after it has gone, its reply perhaps first.
  const auto s = r.statsOnce([](const auto& now) { return now.in == now.out; });
  EXPECT_EQ(s.in, s.out);
  EXPECT_EQ(s.inDropped + s.outDropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Family, Remote,
                         ::testing::Combine(::testing::Values(Plan{AF_INET, "192.0.2.2", "192.0.2.1", "198.51.100.1",
                                                                   "198.51.100.2", "/24"},
                                                              Plan{AF_INET6, "2001:db8:1::2", "2001:db8:1::1",
                                                                   "2001:db8:2::1", "2001:db8:2::2", "/64"}),
                                            ::testing::Bool()),
                         setupName);

}  // namespace
