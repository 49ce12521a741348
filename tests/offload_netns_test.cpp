// SPDX-License-Identifier: Apache-2.0
// The in-kernel datapath to a remote target: client, relay and target each
// in a namespace of its own, on documentation addresses, linked by veth
// pairs. The kernel rewrites each datagram and sends it out of the other
// interface, both ways, with the relay's loops stopped.
#include <gtest/gtest.h>

#include <optional>
#include <string>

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

std::string planName(const ::testing::TestParamInfo<Plan>& info) {
  return info.param.family == AF_INET ? "IPv4" : "IPv6";
}

class Remote : public ::testing::TestWithParam<Plan> {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_OFFLOAD();
    const auto& p = GetParam();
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
  }
  void TearDown() override {
    target.reset();
    relay.reset();
    client.reset();
  }
  std::optional<Netns> client, relay, target;
};

TEST_P(Remote, RewritesAndSendsOutOfTheOtherInterfaceBothWays) {
  const auto& p = GetParam();
  std::optional<Udp> server, user;
  {
    InNetns at(*target);
    ASSERT_TRUE(at.ok());
    server.emplace(p.family, p.target);
  }
  {
    InNetns at(*client);
    ASSERT_TRUE(at.ok());
    user.emplace(p.family, p.client);
  }
  InNetns at(*relay);
  ASSERT_TRUE(at.ok());
  udpproxy::Options options;
  options.offload = true;
  const std::string to = (p.family == AF_INET ? p.target : "[" + p.target + "]") + ":" + std::to_string(server->port());
  Relay r(p.family == AF_INET ? "0.0.0.0:0" : "[::]:0", to, options);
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
  const auto s = r.stats();
  EXPECT_EQ(s.in, 8u);
  EXPECT_EQ(s.out, 8u);
  EXPECT_EQ(s.inDropped + s.outDropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Family, Remote,
    ::testing::Values(Plan{AF_INET, "192.0.2.2", "192.0.2.1", "198.51.100.1", "198.51.100.2", "/24"},
                      Plan{AF_INET6, "2001:db8:1::2", "2001:db8:1::1", "2001:db8:2::1", "2001:db8:2::2", "/64"}),
    planName);

}  // namespace
