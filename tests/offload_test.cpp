// SPDX-License-Identifier: Apache-2.0
// The in-kernel datapath on loopback, in a namespace of the test's own: once
// a session is made, its datagrams are relayed with the relay's loops
// stopped, both ways, cut as the sockets cut them and counted exactly; the
// sweep reads the kernel's activity; relays side by side each relay their
// own; and where attaching fails the sockets serve, said once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"
#include "kernel.h"
#include "relay.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

udpproxy::Options offloading(udpproxy::Options o = {}) {
  o.offload = true;
  return o;
}

// The log lines that tell of the in-kernel datapath.
std::vector<std::string> offloadLines(const std::string& log) {
  std::vector<std::string> found;
  for (const auto& m : messages(log))
    if (m.starts_with("offload")) found.push_back(m);
  return found;
}

class Kernel : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_OFFLOAD();
    // Addresses of its own for a client to turn between, on IPv6 too.
    ASSERT_TRUE(enterNetns(host, in, "offload",
                           {"addr add 2001:db8::2/128 dev lo nodad", "addr add 2001:db8::3/128 dev lo nodad"}));
  }
  void TearDown() override {
    in.reset();
    host.reset();
  }
  int family() const { return GetParam(); }
  std::string ip() const { return loopback(family()); }

  // Two exchanges with the loops serving: the first makes the session, the
  // second has each direction learn where the other leaves.
  void establish(const Udp& client, uint16_t port, const Udp& target) {
    for (const std::string d : {"first", "second"}) {
      const auto e = exchange(client, ip(), port, target, d, "re " + d);
      ASSERT_TRUE(e.reply) << d;
      ASSERT_EQ(e.reply->data, "re " + d);
    }
  }

  std::optional<Netns> host;
  std::optional<InNetns> in;
};

TEST_P(Kernel, RelaysAnEstablishedSessionBothWaysWithTheLoopsStopped) {
  Udp target(family());
  Relay relay(hostPort(family(), 0), target.address(), offloading());
  Udp client(family());
  ASSERT_NO_FATAL_FAILURE(establish(client, relay.port(), target));
  relay.stop();
  std::optional<uint16_t> upstream;
  for (int i = 0; i < 5; ++i) {
    const std::string d = "kernel " + std::to_string(i);
    const auto e = exchange(client, ip(), relay.port(), target, d, "re " + d);
    ASSERT_TRUE(e.atTarget) << "not relayed to the target: " << d;
    EXPECT_EQ(e.atTarget->data, d);
    // From the session's upstream socket, as the sockets send.
    if (!upstream) upstream = e.atTarget->port();
    EXPECT_EQ(e.atTarget->port(), *upstream);
    ASSERT_TRUE(e.reply) << "no reply: " << d;
    EXPECT_EQ(e.reply->data, "re " + d);
    EXPECT_EQ(ipText(e.reply->from), ip());
    EXPECT_EQ(e.reply->port(), relay.port());
  }
  const auto s = relay.stats();
  EXPECT_EQ(s.in, 7u);
  EXPECT_EQ(s.out, 7u);
  EXPECT_EQ(s.inBytes, 5u + 6u + 5u * 8u);
  EXPECT_EQ(s.outBytes, 8u + 9u + 5u * 11u);
  EXPECT_EQ(s.created, 1u);
  EXPECT_EQ(s.inDropped + s.outDropped, 0u);
}

TEST_P(Kernel, CutsAndRelaysEmptyDatagramsAsTheSocketsDo) {
  Udp target(family());
  Relay relay(hostPort(family(), 0), target.address(), offloading());
  Udp client(family());
  ASSERT_NO_FATAL_FAILURE(establish(client, relay.port(), target));
  relay.stop();
  struct Case {
    std::size_t request, reply;
  };
  // Just under, at and over each limit, and nothing at all.
  const std::vector<Case> cases{{2047, 1023}, {2048, 1024}, {2049, 1025}, {3000, 1500}, {9000, 5000}, {0, 0}};
  uint64_t inBytes = 5 + 6, outBytes = 8 + 9, inCut = 0, outCut = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.request) + "/" + std::to_string(c.reply));
    std::string request(c.request, 'q'), reply(c.reply, 'r');
    for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>('a' + i % 26);
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('A' + i % 26);
    const auto e = exchange(client, ip(), relay.port(), target, request, reply);
    ASSERT_TRUE(e.atTarget);
    EXPECT_EQ(e.atTarget->data, request.substr(0, 2048));
    ASSERT_TRUE(e.reply);
    EXPECT_EQ(e.reply->data, reply.substr(0, 1024));
    inBytes += std::min<std::size_t>(c.request, 2048);
    outBytes += std::min<std::size_t>(c.reply, 1024);
    inCut += c.request > 2048;
    outCut += c.reply > 1024;
  }
  const auto s = relay.stats();
  EXPECT_EQ(s.in, 2 + cases.size());
  EXPECT_EQ(s.out, 2 + cases.size());
  EXPECT_EQ(s.inBytes, inBytes);
  EXPECT_EQ(s.outBytes, outBytes);
  EXPECT_EQ(s.inCut, inCut);
  EXPECT_EQ(s.outCut, outCut);
}

TEST_P(Kernel, RepliesLeaveFromWhereTheClientSentLast) {
  const std::vector<std::string> ips = family() == AF_INET ? std::vector<std::string>{"127.0.0.2", "127.0.0.3"}
                                                           : std::vector<std::string>{"2001:db8::2", "2001:db8::3"};
  Udp target(family());
  Relay relay(family() == AF_INET ? "0.0.0.0:0" : "[::]:0", target.address(), offloading());
  Udp client(family());
  // Each turn twice: the second of each is the kernel's to relay.
  for (const auto& to : {ips[0], ips[0], ips[1], ips[1], ips[0], ips[0], ips[1]}) {
    const auto e = exchange(client, to, relay.port(), target, "to " + to, "from " + to);
    ASSERT_TRUE(e.reply) << to;
    EXPECT_EQ(e.reply->data, "from " + to);
    EXPECT_EQ(ipText(e.reply->from), to);
  }
  relay.stop();
  const auto e = exchange(client, ips[1], relay.port(), target, "stopped", "still");
  ASSERT_TRUE(e.reply) << "the latest destination is not relayed in the kernel";
  EXPECT_EQ(ipText(e.reply->from), ips[1]);
  const auto s = relay.stats();
  EXPECT_EQ(s.in, 8u);
  EXPECT_EQ(s.out, 8u);
  EXPECT_EQ(s.sessions, 1u);
}

TEST_P(Kernel, TheSweepKeepsWhatTheKernelRelaysAndPrunesItWhenIdle) {
  FakeTime time;
  Udp target(family());
  Relay relay(hostPort(family(), 0), target.address(), offloading(time.options()));
  Udp client(family());
  ASSERT_NO_FATAL_FAILURE(establish(client, relay.port(), target));
  time.advance(200s);
  ASSERT_TRUE(exchange(client, ip(), relay.port(), target, "late", "re late").reply);
  ASSERT_TRUE(time.waitForSweep());
  // 400 s after the sockets last saw it, 200 s after the kernel did.
  time.advance(200s);
  ASSERT_TRUE(time.waitForSweep());
  EXPECT_EQ(relay.stats().sessions, 1u);
  EXPECT_EQ(relay.stats().pruned, 0u);
  time.advance(101s);
  ASSERT_TRUE(time.waitForSweep());
  EXPECT_EQ(relay.stats().pruned, 1u);
  EXPECT_EQ(relay.stats().sessions, 0u);
  // Pruned, it is no longer relayed in the kernel.
  relay.stop();
  client.sendTo("after", ip(), relay.port());
  EXPECT_FALSE(target.receive(300ms));
}

TEST_P(Kernel, ASessionEndedEarlyIsNoLongerRelayedInTheKernel) {
  const faults::Reset restore;
  Udp target(family());
  auto options = offloading();
  options.sys = &faults::calls();
  options.threads = 1;  // room is made at once only from the loop's own sessions
  Relay relay(hostPort(family(), 0), target.address(), options);
  Udp first(family()), second(family());
  ASSERT_NO_FATAL_FAILURE(establish(first, relay.port(), target));
  // No port for the next client: the first's session ends to make room.
  faults::fail(faults::connectCall, EAGAIN);
  ASSERT_TRUE(exchange(second, ip(), relay.port(), target, "new", "re new").reply);
  ASSERT_EQ(relay.stats().endedEarly, 1u);
  ASSERT_TRUE(exchange(second, ip(), relay.port(), target, "again", "re again").reply);
  relay.stop();
  first.sendTo("ended", ip(), relay.port());
  EXPECT_FALSE(target.receive(300ms)) << "an ended session was relayed";
  EXPECT_TRUE(exchange(second, ip(), relay.port(), target, "kernel", "re kernel").reply);
}

TEST_P(Kernel, RoomIsMadeFromWhatTheKernelRelayedToo) {
  const faults::Reset restore;
  FakeTime time;
  Udp target(family());
  auto options = offloading(time.options());
  // No sweep looks at the kernel's stamps meanwhile: only the loader's
  // looks, a second apart, which the test waits for.
  options.sweepInterval = std::chrono::hours(1);
  options.sys = &faults::calls();
  options.threads = 1;
  auto looks = std::make_shared<std::atomic<int>>(0);
  options.onKernelLook = [looks] { ++*looks; };
  Relay relay(hostPort(family(), 0), target.address(), options);
  Udp busy(family()), quiet(family()), late(family());
  ASSERT_NO_FATAL_FAILURE(establish(busy, relay.port(), target));
  const auto before = exchange(busy, ip(), relay.port(), target, "busy", "re busy");
  ASSERT_TRUE(before.reply);
  time.advance(10s);
  ASSERT_TRUE(exchange(quiet, ip(), relay.port(), target, "quiet", "re quiet").reply);
  // The busy client goes on in the kernel alone: to the sockets it is the
  // longest idle, and of one datagram.
  time.advance(10s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(exchange(busy, ip(), relay.port(), target, "on", "re on").reply);
  // A whole look after the kernel relayed them.
  const int from = looks->load();
  for (int i = 0; i < 100 && looks->load() < from + 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(looks->load(), from + 2);
  time.advance(10s);
  faults::fail(faults::connectCall, EAGAIN);
  ASSERT_TRUE(exchange(late, ip(), relay.port(), target, "late", "re late").reply);
  ASSERT_EQ(relay.stats().endedEarly, 1u);
  // The quiet one made the room; the busy one keeps its session and port.
  const auto after = exchange(busy, ip(), relay.port(), target, "still", "re still");
  ASSERT_TRUE(after.atTarget);
  EXPECT_EQ(after.atTarget->port(), before.atTarget->port());
  EXPECT_EQ(relay.stats().sessions, 2u);
}

TEST_P(Kernel, RelaysSideBySideEachRelayTheirOwn) {
  Udp targetA(family()), targetB(family());
  Relay a(hostPort(family(), 0), targetA.address(), offloading());
  Relay b(hostPort(family(), 0), targetB.address(), offloading());
  Udp clientA(family()), clientB(family());
  ASSERT_NO_FATAL_FAILURE(establish(clientA, a.port(), targetA));
  ASSERT_NO_FATAL_FAILURE(establish(clientB, b.port(), targetB));
  a.stop();
  b.stop();
  for (int i = 0; i < 3; ++i) {
    auto e = exchange(clientA, ip(), a.port(), targetA, "a", "ra");
    ASSERT_TRUE(e.reply);
    EXPECT_EQ(e.reply->port(), a.port());
    e = exchange(clientB, ip(), b.port(), targetB, "b", "rb");
    ASSERT_TRUE(e.reply);
    EXPECT_EQ(e.reply->port(), b.port());
  }
  EXPECT_EQ(a.stats().in, 5u);
  EXPECT_EQ(b.stats().in, 5u);
  EXPECT_EQ(a.stats().out, 5u);
  EXPECT_EQ(b.stats().out, 5u);
}

INSTANTIATE_TEST_SUITE_P(Family, Kernel, ::testing::Values(AF_INET, AF_INET6), familyName);

// Where attaching fails the sockets serve: on the interfaces that refused,
// or everywhere when all did, said in one line.
TEST(KernelFallback, AnInterfaceThatRefusesIsServedByTheSockets) {
  TARNWICK_REQUIRE_OFFLOAD();
  Netns host("fallback");
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(host.ip("link add tw0 type veth peer name tw1") && host.ip("link set tw0 up") &&
              host.ip("link set tw1 up") && host.ip("addr add 192.0.2.1/24 dev tw0"));
  InNetns in(host);
  ASSERT_TRUE(in.ok());
  struct Case {
    std::string name;
    std::function<int(int)> fault;
    std::string told;
    // The start's line, and where the program is on, the one that says
    // once that sessions on lo take the sockets.
    std::size_t lines;
  };
  const std::vector<Case> cases{
      {"loopback", [](int ifindex) { return ifindex == 1 ? EPERM : 0; }, "; not at lo (Operation not permitted)", 2},
      {"every", [](int) { return EOPNOTSUPP; }, "offload off, relaying by sockets alone: cannot attach at lo", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedStderr log;
    {
      Udp target(AF_INET);
      auto options = offloading();
      options.offloadFault = c.fault;
      Relay relay("0.0.0.0:0", target.address(), options);
      Udp client(AF_INET);
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(exchange(client, "127.0.0.1", relay.port(), target, "x", "y").reply);
      // With the loops stopped nothing is relayed: the sockets served it all.
      relay.stop();
      client.sendTo("stopped", "127.0.0.1", relay.port());
      EXPECT_FALSE(target.receive(300ms));
      EXPECT_EQ(relay.stats().in, 4u);
      // Counted once, for the one session.
      EXPECT_EQ(relay.stats().kernelDeclined, c.lines == 2 ? 1u : 0u);
    }
    ASSERT_TRUE(log.waitFor(c.told));
    EXPECT_EQ(offloadLines(log.text()).size(), c.lines) << log.text();
  }
}

}  // namespace
