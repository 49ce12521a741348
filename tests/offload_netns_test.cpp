// SPDX-License-Identifier: Apache-2.0
// The in-kernel datapath to a remote target: client, relay and target each
// in a namespace of its own, on documentation addresses, linked by veth
// pairs. The kernel rewrites each datagram and sends it out of the other
// interface, both ways, with the relay's loops stopped.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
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

// A datagram as it arrived, with the TTL or hop limit and the TOS or
// traffic class its IP header carried.
struct Marked {
  Received datagram;
  int hops = -1, tos = -1;
};

// Has `socket` tell each datagram's TTL and TOS (or hop limit and traffic
// class).
bool keepMarks(const Udp& socket, int family) {
  const int on = 1;
  if (family == AF_INET)
    return ::setsockopt(socket.fd(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on) == 0 &&
           ::setsockopt(socket.fd(), IPPROTO_IP, IP_RECVTOS, &on, sizeof on) == 0;
  return ::setsockopt(socket.fd(), IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on) == 0 &&
         ::setsockopt(socket.fd(), IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on) == 0;
}

std::optional<Marked> receiveMarked(const Udp& socket, std::chrono::milliseconds wait = 2s) {
  pollfd p{socket.fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
  Marked m;
  char data[4096];
  alignas(cmsghdr) char control[256];
  iovec iov{data, sizeof data};
  msghdr h{};
  h.msg_name = &m.datagram.from;
  h.msg_namelen = sizeof m.datagram.from;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(socket.fd(), &h, 0);
  if (n < 0) return std::nullopt;
  m.datagram.data.assign(data, static_cast<std::size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    int v = 0;
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
      m.tos = *CMSG_DATA(c);
      continue;
    }
    std::memcpy(&v, CMSG_DATA(c), sizeof v);
    if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
        (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT))
      m.hops = v;
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) m.tos = v;
  }
  return m;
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

// The datagrams the kernel sends carry what the sockets' would: the hop
// limit of the route out (not the client's, nor the system's default), and
// no TOS or traffic class the client gave its own, whichever path took them.
TEST_P(Remote, EachWayLeavesWithTheSocketsHopLimitAndTos) {
  const auto& p = std::get<0>(GetParam());
  ASSERT_NO_FATAL_FAILURE(peers());
  InNetns at(*relay);
  ASSERT_TRUE(at.ok());
  const std::string toTarget = p.family == AF_INET ? "198.51.100.0/24" : "2001:db8:2::/64";
  const std::string toClient = p.family == AF_INET ? "192.0.2.0/24" : "2001:db8:1::/64";
  // In place of the routes of the links themselves (IPv6's of metric 256).
  const std::string v = p.family == AF_INET ? "" : "-6 ", metric = p.family == AF_INET ? "" : " metric 256";
  ASSERT_TRUE(relay->ip(v + "route replace " + toTarget + " dev rt0 hoplimit 33" + metric) &&
              relay->ip(v + "route replace " + toClient + " dev rc0 hoplimit 44" + metric));
  ASSERT_TRUE(keepMarks(*server, p.family) && keepMarks(*user, p.family));
  const int marked = 0xb8;
  ASSERT_EQ(p.family == AF_INET ? ::setsockopt(user->fd(), IPPROTO_IP, IP_TOS, &marked, sizeof marked)
                                : ::setsockopt(user->fd(), IPPROTO_IPV6, IPV6_TCLASS, &marked, sizeof marked),
            0);
  udpproxy::Options options;
  options.offload = true;
  Relay r(p.family == AF_INET ? "0.0.0.0:0" : "[::]:0", targetAddress(), options);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // The first two with the loops serving; the rest the kernel's alone.
    if (i == 2) r.stop();
    user->sendTo("m", p.relayClientSide, r.port());
    const auto there = receiveMarked(*server);
    ASSERT_TRUE(there);
    EXPECT_EQ(there->hops, 33);
    EXPECT_EQ(there->tos, 0);
    server->sendTo("r", there->datagram.from);
    const auto back = receiveMarked(*user);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->hops, 44);
    EXPECT_EQ(back->tos, 0);
  }
  EXPECT_EQ(r.stats().out, 6u);
}

INSTANTIATE_TEST_SUITE_P(Family, Remote,
                         ::testing::Combine(::testing::Values(Plan{AF_INET, "192.0.2.2", "192.0.2.1", "198.51.100.1",
                                                                   "198.51.100.2", "/24"},
                                                              Plan{AF_INET6, "2001:db8:1::2", "2001:db8:1::1",
                                                                   "2001:db8:2::1", "2001:db8:2::2", "/64"}),
                                            ::testing::Bool()),
                         setupName);

}  // namespace
