// SPDX-License-Identifier: Apache-2.0
// The in-kernel datapath across topologies: every exchange answered byte for byte, and counted once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "kernel.h"
#include "relay.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

constexpr std::size_t requestCut = 2048, replyCut = 1024;
constexpr int loopbackMtu = 65536;

// The addresses of one family: each link's far end with the relay's side
// of it, and the bytes of the IP and UDP headers.
struct Plan {
  std::string client, relayClientSide;      // the client's link
  std::string relayTargetSide, target;      // the target's link
  std::string relayAttackerSide, attacker;  // the attacker's link
  std::string relayTunSide, tunClient;      // the tun device, and the client behind it
  std::string prefix, host;                 // a link's prefix, and one address's
  std::size_t headers;
};

const Plan& planOf(int family) {
  static const Plan v4{.client = "192.0.2.2",
                       .relayClientSide = "192.0.2.1",
                       .relayTargetSide = "198.51.100.1",
                       .target = "198.51.100.2",
                       .relayAttackerSide = "203.0.113.1",
                       .attacker = "203.0.113.2",
                       .relayTunSide = "203.0.113.1",
                       .tunClient = "203.0.113.2",
                       .prefix = "/24",
                       .host = "/32",
                       .headers = 28};
  static const Plan v6{.client = "2001:db8:1::2",
                       .relayClientSide = "2001:db8:1::1",
                       .relayTargetSide = "2001:db8:2::1",
                       .target = "2001:db8:2::2",
                       .relayAttackerSide = "2001:db8:3::1",
                       .attacker = "2001:db8:3::2",
                       .relayTunSide = "2001:db8:4::1",
                       .tunClient = "2001:db8:4::2",
                       .prefix = "/64",
                       .host = "/128",
                       .headers = 48};
  return family == AF_INET ? v4 : v6;
}

std::string nodad(int family) { return family == AF_INET6 ? " nodad" : ""; }
std::string wildcard(int family) { return family == AF_INET ? "0.0.0.0:0" : "[::]:0"; }
std::string endpoint(const std::string& ip, uint16_t port) {
  return (ip.find(':') == std::string::npos ? ip : "[" + ip + "]") + ":" + std::to_string(port);
}

// A tool a case needs: missing, the case skips, and fails under CI.
std::string missingTool(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0 ? "" : tool + " is not installed";
}
#define TOPOLOGY_REQUIRE_TOOL(tool)                                                                      \
  do {                                                                                                   \
    if (const auto why = missingTool(tool); !why.empty()) {                                              \
      if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") FAIL() << why; \
      GTEST_SKIP() << why;                                                                               \
    }                                                                                                    \
  } while (0)

struct Sizes {
  std::size_t request, reply;
};

// Nothing, a few bytes, 1000, at and past each cut, and more than a
// 1500-byte frame holds.
constexpr Sizes mixed[] = {{0, 0},     {5, 7},       {1, 1000},    {1000, 1},    {1000, 1000},
                           {64, 1024}, {2048, 1024}, {2049, 1025}, {3000, 1500}, {512, 0},
                           {0, 300},   {8000, 4000}, {1400, 900},  {2047, 1023}, {9, 11}};
// Past a 1500-byte link's frame from the first on, the cut's and more
// among them; a few that fit, right at the frame for IPv4 and IPv6.
constexpr Sizes longRequests[] = {{1600, 5}, {1600, 100}, {1700, 1000}, {2048, 1024}, {3000, 7},
                                  {0, 0},    {100, 1400}, {1000, 1000}, {1801, 64},   {2500, 1024},
                                  {1472, 1}, {1452, 2},   {1473, 3},    {4000, 1200}, {1600, 12}};
// Requests that fit a 576-byte link; replies of the cut, past it, and a
// few that fit.
constexpr Sizes longReplies[] = {{5, 1024},   {0, 1024},  {100, 1500}, {548, 3000}, {7, 0},
                                 {200, 548},  {300, 549}, {1, 1024},   {64, 2000},  {9, 100},
                                 {500, 1024}, {12, 8000}, {32, 1023},  {48, 520},   {16, 1024}};

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + seed * 31 + 1);
  return s;
}

// Compares without printing kilobytes of either.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& due) {
  if (got == due) return ::testing::AssertionSuccess();
  const auto at = std::mismatch(got.begin(), got.end(), due.begin(), due.end()).first - got.begin();
  return ::testing::AssertionFailure() << got.size() << " bytes where " << due.size()
                                       << " were due, the first differing at " << at;
}

// What reached each end, as the figures should tell it.
struct Tally {
  uint64_t in = 0, inBytes = 0, inCut = 0, out = 0, outBytes = 0, outCut = 0, sessions = 0;
  void request(std::size_t n) {
    ++in;
    inBytes += std::min(n, requestCut);
    inCut += n > requestCut;
  }
  void reply(std::size_t n) {
    ++out;
    outBytes += std::min(n, replyCut);
    outCut += n > replyCut;
  }
};

// A session's ends: where its client sends, and where its target sees the
// datagrams come from (the port learnt from the first).
struct Ends {
  const Udp& client;
  std::string to;  // the relay's address the client sends to
  uint16_t port;   // the relay's listening port
  const Udp& target;
  std::string upstreamIp;
  std::optional<uint16_t> upstreamPort{};
  std::string header{};  // what each datagram at the target begins with, if anything
};

// One exchange of `s`, checked byte for byte at both ends and tallied as
// far as it went; false unless both ends had their datagram.
bool relayed(Ends& x, Sizes s, unsigned n, Tally& t) {
  SCOPED_TRACE("exchange " + std::to_string(n) + ": " + std::to_string(s.request) + " bytes, reply " +
               std::to_string(s.reply));
  const std::string request = pattern(s.request, n), reply = pattern(s.reply, n + 97);
  const auto e = exchange(x.client, x.to, x.port, x.target, request, reply);
  if (!e.atTarget) {
    ADD_FAILURE() << "did not reach the target";
    return false;
  }
  if (!x.upstreamPort) {
    x.upstreamPort = e.atTarget->port();
    ++t.sessions;
  }
  t.request(s.request);
  EXPECT_TRUE(sameBytes(e.atTarget->data, x.header + request.substr(0, requestCut)));
  EXPECT_EQ(ipText(e.atTarget->from), x.upstreamIp);
  EXPECT_EQ(e.atTarget->port(), *x.upstreamPort) << "from another upstream port";
  if (!e.reply) {
    ADD_FAILURE() << "the reply did not reach the client";
    return false;
  }
  t.reply(s.reply);
  EXPECT_TRUE(sameBytes(e.reply->data, reply.substr(0, replyCut)));
  EXPECT_EQ(ipText(e.reply->from), x.to);
  EXPECT_EQ(e.reply->port(), x.port);
  return true;
}

// Nothing came twice, or late.
void nothingMore(const Ends& x) {
  EXPECT_FALSE(x.target.receive(300ms)) << "a datagram reached the target again";
  EXPECT_FALSE(x.client.receive(300ms)) << "a reply reached the client again";
}

// The figures once the last datagram that arrived has been counted: each
// that arrived once, nothing dropped, a session a client.
udpproxy::Stats expectFigures(const Relay& r, const Tally& t) {
  const auto s = r.statsOnce([&](const auto& now) { return now.in >= t.in && now.out >= t.out; });
  EXPECT_EQ(s.in, t.in);
  EXPECT_EQ(s.inBytes, t.inBytes);
  EXPECT_EQ(s.inCut, t.inCut);
  EXPECT_EQ(s.out, t.out);
  EXPECT_EQ(s.outBytes, t.outBytes);
  EXPECT_EQ(s.outCut, t.outCut);
  EXPECT_EQ(s.inDropped, 0u);
  EXPECT_EQ(s.outDropped, 0u);
  EXPECT_EQ(s.created, t.sessions);
  return s;
}

// The relay's namespace linked to a client's (c0—rc0) and a target's
// (rt0—t0), each link's MTU set on both ends; an attacker's (ra0—a0) for
// the cases that need it.
class Hosts : public ::testing::Test {
 protected:
  ::testing::AssertionResult lay(int family, int clientMtu, int targetMtu) {
    const auto& p = planOf(family);
    client.emplace("topo-c");
    relay.emplace("topo-r");
    target.emplace("topo-t");
    if (!client->ok() || !relay->ok() || !target->ok()) return ::testing::AssertionFailure() << "no namespaces";
    if (!link(*client, "c0", *relay, "rc0") || !link(*relay, "rt0", *target, "t0"))
      return ::testing::AssertionFailure() << "no links";
    for (const auto& [ns, dev, ip, mtu] : {std::tuple{&*client, "c0", p.client, clientMtu},
                                           {&*relay, "rc0", p.relayClientSide, clientMtu},
                                           {&*relay, "rt0", p.relayTargetSide, targetMtu},
                                           {&*target, "t0", p.target, targetMtu}}) {
      const std::string d = dev;
      if (!ns->ip("link set " + d + " mtu " + std::to_string(mtu)) ||
          !ns->ip("addr add " + ip + p.prefix + " dev " + d + nodad(family)))
        return ::testing::AssertionFailure() << "cannot set up " << d;
    }
    return ::testing::AssertionSuccess();
  }
  // The attacker's link, with the target's address on it beside its own
  // and a route to the relay's side of the target's link through it. The
  // relay's link-layer address is given it: a neighbour request from the
  // target's address would be refused by the filtering, and would leave
  // the relay an entry for the target there.
  ::testing::AssertionResult layAttacker(int family) {
    const auto& p = planOf(family);
    const std::string mac = "00:00:5e:00:53:01";  // for documentation
    attacker.emplace("topo-a");
    if (!attacker->ok() || !link(*relay, "ra0", *attacker, "a0")) return ::testing::AssertionFailure() << "no link";
    for (const auto& [ns, args] :
         {std::pair{&*relay, "link set ra0 address " + mac},
          {&*relay, "addr add " + p.relayAttackerSide + p.prefix + " dev ra0" + nodad(family)},
          {&*attacker, "addr add " + p.attacker + p.prefix + " dev a0" + nodad(family)},
          {&*attacker, "addr add " + p.target + p.host + " dev a0" + nodad(family)},
          {&*attacker, "neigh add " + p.relayAttackerSide + " lladdr " + mac + " dev a0 nud permanent"},
          {&*attacker, "route add " + p.relayTargetSide + p.host + " via " + p.relayAttackerSide + " dev a0"}})
      if (!ns->ip(args)) return ::testing::AssertionFailure() << "ip " << args;
    return ::testing::AssertionSuccess();
  }
  void TearDown() override {
    attacker.reset();
    target.reset();
    relay.reset();
    client.reset();
  }
  std::optional<Netns> client, relay, target, attacker;
};

enum class Client { onLink, onLoopback };
enum class Target { remote, onLoopback, onLocalAddress };
// What the kernel path tells of the sessions it left to the sockets.
// What the kernel path leaves to the sockets when a session is entered:
// nothing; a way; or a way in IPv4 alone, whose input routing drops a
// datagram with a local source from another interface as a martian, where
// IPv6's takes it from loopback.
enum class Declined { unchecked, none, some, inIpv4 };

// A link's MTU for each family.
struct Mtu {
  int v4 = 9000, v6 = 9000;
  int of(int family) const { return family == AF_INET ? v4 : v6; }
};

struct Layout {
  const char* name;
  Client client;
  Target target;
  std::span<const Sizes> sizes;
  Mtu clientLink{}, targetLink{};
  // Whether the kernel alone can relay the session both ways, what fits
  // the links.
  bool kernelAlone = false;
  Declined declined = Declined::unchecked;
  // Whether datagrams too long for the link out are told as handed to the
  // sockets.
  bool tooLongPassed = false;
  friend void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }
};

// Where each way of a datagram stands in the kernel, for MTUs of the paths
// it takes: whether it arrives in one frame and leaves, cut, in one.
struct Fit {
  bool arrives, leaves;
  bool kernels() const { return arrives && leaves; }
  bool tooLong() const { return arrives && !leaves; }
};

struct Fits {
  Fit request, reply;
};

Fits fits(Sizes s, std::size_t headers, int clientPath, int targetPath) {
  const auto within = [&](std::size_t n, int mtu) { return n + headers <= static_cast<std::size_t>(mtu); };
  return {{within(s.request, clientPath), within(std::min(s.request, requestCut), targetPath)},
          {within(s.reply, targetPath), within(std::min(s.reply, replyCut), clientPath)}};
}

// How the relay runs: the in-kernel path on, the sockets alone, or the
// sockets telling the target who each client is. Every layout is answered
// alike in each.
enum class Mode { kernel, sockets, proxyV2 };
using Case = std::tuple<Layout, int, Mode>;

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  const Mode m = std::get<2>(info.param);
  return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == AF_INET ? "IPv4" : "IPv6") +
         (m == Mode::kernel    ? ""
          : m == Mode::sockets ? "Sockets"
                               : "ProxyV2");
}

class TopologyRelays : public Hosts, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_OFFLOAD();
    const auto& c = layout();
    ASSERT_TRUE(lay(family(), c.clientLink.of(family()), c.targetLink.of(family())));
  }
  const Layout& layout() const { return std::get<0>(GetParam()); }
  int family() const { return std::get<1>(GetParam()); }
  bool offload() const { return std::get<2>(GetParam()) == Mode::kernel; }
  bool told() const { return std::get<2>(GetParam()) == Mode::proxyV2; }
};

// With the loops serving, every exchange is answered, by the kernel or by
// the sockets; then, where the kernel can relay the session alone, what
// fits is answered again with the loops stopped.
TEST_P(TopologyRelays, EveryExchangeIsAnsweredByteForByte) {
  const auto& c = layout();
  const int f = family();
  const auto& p = planOf(f);
  std::optional<Udp> user, server;
  {
    InNetns at(c.client == Client::onLink ? *client : *relay);
    ASSERT_TRUE(at.ok());
    user.emplace(f, c.client == Client::onLink ? p.client : loopback(f));
  }
  const std::string targetIp = c.target == Target::remote       ? p.target
                               : c.target == Target::onLoopback ? loopback(f)
                                                                : p.relayTargetSide;
  {
    InNetns at(c.target == Target::remote ? *target : *relay);
    ASSERT_TRUE(at.ok());
    server.emplace(f, targetIp);
  }
  InNetns at(*relay);
  ASSERT_TRUE(at.ok());
  udpproxy::Options options;
  options.offload = offload();
  if (told()) options.clientAddress = udpproxy::ClientAddress::proxyV2;
  auto entered = std::make_shared<std::atomic<int>>(0);
  options.onKernelEntered = [entered] { ++*entered; };
  Relay r(wildcard(f), endpoint(targetIp, server->port()), options);
  Ends x{*user, c.client == Client::onLink ? p.relayClientSide : loopback(f), r.port(), *server,
         c.target == Target::onLoopback ? loopback(f) : p.relayTargetSide};
  // The client as it sent, and where it sent to.
  if (told()) x.header = proxyHeaderOf(localOf(*user), sockaddrOf(x.to, r.port()));
  const int clientPath = c.client == Client::onLink ? c.clientLink.of(f) : loopbackMtu;
  const int targetPath = c.target == Target::remote ? c.targetLink.of(f) : loopbackMtu;
  Tally t;
  // Datagrams too long for the link out, past the first of each way, which
  // is the sockets' in any case.
  uint64_t tooLong = 0;
  for (std::size_t i = 0; i < c.sizes.size(); ++i) {
    relayed(x, c.sizes[i], static_cast<unsigned>(i), t);
    // Its ways decided on the relay's own thread a moment after the first.
    if (i == 0 && offload()) {
      for (int k = 0; k < 200 && entered->load() == 0; ++k) std::this_thread::sleep_for(5ms);
      ASSERT_EQ(entered->load(), 1);
    }
    const auto fit = fits(c.sizes[i], p.headers, clientPath, targetPath);
    if (i > 0) tooLong += fit.request.tooLong() + fit.reply.tooLong();
  }
  const Declined declined = c.declined != Declined::inIpv4 ? c.declined
                            : f == AF_INET                 ? Declined::some
                                                           : Declined::none;
  if (offload() && (c.kernelAlone || (c.declined == Declined::inIpv4 && f == AF_INET6))) {
    r.stop();
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const auto fit = fits(c.sizes[i], p.headers, clientPath, targetPath);
      if (fit.request.kernels() && fit.reply.kernels()) relayed(x, c.sizes[i], static_cast<unsigned>(100 + i), t);
    }
  }
  nothingMore(x);
  const auto s = expectFigures(r, t);
  // What the kernel path tells of what it left to the sockets.
  if (!offload()) {
    EXPECT_EQ(s.kernelDeclined + s.kernelPassed, 0u);
  } else if (declined == Declined::none) {
    EXPECT_EQ(s.kernelDeclined, 0u);
  } else if (declined == Declined::some) {
    EXPECT_EQ(s.kernelDeclined, 1u);
  }
  if (offload() && c.tooLongPassed) {
    EXPECT_GE(s.kernelPassed, tooLong);
  }
}

const Layout layouts[] = {
    {.name = "RemoteTarget",
     .client = Client::onLink,
     .target = Target::remote,
     .sizes = mixed,
     .kernelAlone = true,
     .declined = Declined::none},
    {.name = "TargetOnLoopback",
     .client = Client::onLink,
     .target = Target::onLoopback,
     .sizes = mixed,
     .declined = Declined::inIpv4},
    {.name = "TargetOnLocalAddress",
     .client = Client::onLink,
     .target = Target::onLocalAddress,
     .sizes = mixed,
     .declined = Declined::inIpv4},
    {.name = "ClientOnLoopback",
     .client = Client::onLoopback,
     .target = Target::remote,
     .sizes = mixed,
     .declined = Declined::inIpv4},
    {.name = "BothOnLoopback",
     .client = Client::onLoopback,
     .target = Target::onLoopback,
     .sizes = mixed,
     .kernelAlone = true,
     .declined = Declined::none},
    // The client's link takes jumbo frames, the target's 1500 bytes.
    {.name = "SmallerLinkToTarget",
     .client = Client::onLink,
     .target = Target::remote,
     .sizes = longRequests,
     .targetLink = {1500, 1500},
     .kernelAlone = true,
     .tooLongPassed = true},
    // The client's link the least of each family: an IPv6 reply, cut,
    // fits even that.
    {.name = "SmallerLinkToClient",
     .client = Client::onLink,
     .target = Target::remote,
     .sizes = longReplies,
     .clientLink = {576, 1280},
     .kernelAlone = true,
     .tooLongPassed = true},
};

INSTANTIATE_TEST_SUITE_P(Layouts, TopologyRelays,
                         ::testing::Combine(::testing::ValuesIn(layouts), ::testing::Values(AF_INET, AF_INET6),
                                            ::testing::Values(Mode::kernel, Mode::sockets, Mode::proxyV2)),
                         caseName);

// A datagram forged on another attached interface, from the target's
// address and port to the relay: reverse-path filtering, as an operator
// turns it on, refuses it, and the kernel path must not have relayed it
// first, nor followed it out of that interface.
// A family, and whether the in-kernel path is on: the sockets alone refuse
// the forged datagram alike.
using ForgedCase = std::tuple<int, bool>;

class TopologyForged : public Hosts, public ::testing::WithParamInterface<ForgedCase> {
 protected:
  int family() const { return std::get<0>(GetParam()); }
  void SetUp() override {
    TARNWICK_REQUIRE_OFFLOAD();
    if (family() == AF_INET6) TOPOLOGY_REQUIRE_TOOL("nft");
    ASSERT_TRUE(lay(family(), 9000, 9000));
    ASSERT_TRUE(layAttacker(family()));
    // IPv4's check is made by routing, which the early demultiplexing of a
    // connected socket that has received skips: turned off, so that the
    // sockets alone refuse the datagram. IPv6 has no such check: a rule in
    // the namespace makes it, ahead of routing and demultiplexing.
    const bool filtering =
        family() == AF_INET
            ? relay->run(
                  "sh -c 'for f in /proc/sys/net/ipv4/conf/*/rp_filter; do echo 1 >$f || exit 1; done; "
                  "echo 0 >/proc/sys/net/ipv4/udp_early_demux'")
            : relay->run(
                  "nft 'add table inet rpf; add chain inet rpf pre { type filter hook prerouting priority raw; }; "
                  "add rule inet rpf pre fib saddr . iif oif missing drop'");
    ASSERT_TRUE(filtering) << "cannot turn reverse-path filtering on";
  }
};

TEST_P(TopologyForged, IsNotRelayedAndTheSessionStaysOnItsLinks) {
  const int f = family();
  const auto& p = planOf(f);
  std::optional<Udp> user, server, forger;
  {
    InNetns at(*client);
    ASSERT_TRUE(at.ok());
    user.emplace(f, p.client);
  }
  {
    InNetns at(*target);
    ASSERT_TRUE(at.ok());
    server.emplace(f, p.target);
  }
  {
    InNetns at(*attacker);
    ASSERT_TRUE(at.ok());
    forger.emplace(f, p.target, server->port());
  }
  InNetns at(*relay);
  ASSERT_TRUE(at.ok());
  udpproxy::Options options;
  options.offload = std::get<1>(GetParam());
  Relay r(wildcard(f), endpoint(p.target, server->port()), options);
  Ends x{*user, p.relayClientSide, r.port(), *server, p.relayTargetSide};
  Tally t;
  // Three, so that the kernel has learnt both ways of the session.
  for (unsigned i = 0; i < 3; ++i) ASSERT_TRUE(relayed(x, mixed[i], i, t));
  // To the relay's address on the attacker's link, and to the session's
  // upstream address, whose flow the program knows.
  for (const auto& to : {p.relayAttackerSide, p.relayTargetSide}) {
    SCOPED_TRACE("forged to " + to);
    forger->sendTo("forged to " + to, to, *x.upstreamPort);
    EXPECT_FALSE(user->receive(300ms)) << "the client got the forged datagram";
  }
  for (unsigned i = 3; i < 11; ++i) relayed(x, mixed[i], i, t);
  EXPECT_FALSE(forger->receive(300ms)) << "a datagram of the session went out of the attacker's link";
  const auto neighbours = output("ip -n " + relay->name() + " neigh show dev ra0");
  std::istringstream lines(neighbours);
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.substr(0, line.find(' ')), p.target) << "the relay looked for the target on the attacker's link";
  nothingMore(x);
  expectFigures(r, t);
}

INSTANTIATE_TEST_SUITE_P(Family, TopologyForged,
                         ::testing::Combine(::testing::Values(AF_INET, AF_INET6), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<ForgedCase>& info) {
                           return std::string(std::get<0>(info.param) == AF_INET ? "IPv4" : "IPv6") +
                                  (std::get<1>(info.param) ? "" : "Sockets");
                         });

// The sum of 16-bit words as the Internet checksum takes them.
uint32_t sumOf(const void* data, std::size_t n, uint32_t sum = 0) {
  const auto* b = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  if (n % 2 == 1) sum += static_cast<uint32_t>(b[n - 1] << 8);
  return sum;
}

uint16_t folded(uint32_t sum) {
  while (sum >> 16 != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

void put16(std::string& s, std::size_t at, uint16_t v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v & 0xff);
}

uint16_t get16(const std::string& s, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) << 8 | static_cast<unsigned char>(s[at + 1]));
}

// A UDP datagram as seen on a tun device.
struct Packet {
  std::string from, to;
  uint16_t fromPort = 0, toPort = 0;
  std::string data;
  bool summed = false;  // its UDP checksum holds, or IPv4's none is given
};

std::string addressBytes(int family, const std::string& ip) {
  std::array<char, 16> a{};
  ::inet_pton(family, ip.c_str(), a.data());
  return std::string(a.data(), family == AF_INET ? 4 : 16);
}

std::string addressText(int family, const std::string& bytes) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  ::inet_ntop(family, bytes.data(), text.data(), text.size());
  return text.data();
}

// The pseudo-header's sum and the UDP header's and payload's.
uint32_t udpSum(const std::string& src, const std::string& dst, const std::string& udp) {
  uint32_t sum = sumOf(src.data(), src.size());
  sum = sumOf(dst.data(), dst.size(), sum);
  sum += IPPROTO_UDP + static_cast<uint32_t>(udp.size());
  return sumOf(udp.data(), udp.size(), sum);
}

// An IP packet carrying one UDP datagram, with its sums.
std::string packetOf(int family, const Packet& p) {
  const std::string src = addressBytes(family, p.from), dst = addressBytes(family, p.to);
  std::string udp(8, '\0');
  put16(udp, 0, p.fromPort);
  put16(udp, 2, p.toPort);
  put16(udp, 4, static_cast<uint16_t>(8 + p.data.size()));
  udp += p.data;
  const uint16_t check = static_cast<uint16_t>(~folded(udpSum(src, dst, udp)));
  put16(udp, 6, check == 0 ? 0xffff : check);
  if (family == AF_INET) {
    std::string ip(20, '\0');
    ip[0] = 0x45;
    put16(ip, 2, static_cast<uint16_t>(20 + udp.size()));
    put16(ip, 6, 0x4000);  // don't fragment
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    ip.replace(12, 4, src);
    ip.replace(16, 4, dst);
    put16(ip, 10, static_cast<uint16_t>(~folded(sumOf(ip.data(), ip.size()))));
    return ip + udp;
  }
  std::string ip(40, '\0');
  ip[0] = 0x60;
  put16(ip, 4, static_cast<uint16_t>(udp.size()));
  ip[6] = IPPROTO_UDP;
  ip[7] = 64;
  ip.replace(8, 16, src);
  ip.replace(24, 16, dst);
  return ip + udp;
}

// The UDP datagram an IP packet carries whole, or nothing.
std::optional<Packet> datagramOf(int family, const std::string& ip) {
  std::size_t at;
  std::string src, dst;
  if (family == AF_INET) {
    if (ip.size() < 20 || (ip[0] & 0xf0) != 0x40 || ip[9] != IPPROTO_UDP || (get16(ip, 6) & 0x3fff) != 0) return {};
    at = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
    src = ip.substr(12, 4);
    dst = ip.substr(16, 4);
  } else {
    if (ip.size() < 40 || (ip[0] & 0xf0) != 0x60 || ip[6] != IPPROTO_UDP) return {};
    at = 40;
    src = ip.substr(8, 16);
    dst = ip.substr(24, 16);
  }
  if (ip.size() < at + 8 || get16(ip, at + 4) < 8 || ip.size() < at + get16(ip, at + 4)) return {};
  const std::string udp = ip.substr(at, get16(ip, at + 4));
  Packet p{addressText(family, src), addressText(family, dst), get16(udp, 0), get16(udp, 2), udp.substr(8)};
  p.summed = (family == AF_INET && get16(udp, 6) == 0) || folded(udpSum(src, dst, udp)) == 0xffff;
  return p;
}

// A tun device made in the calling thread's namespace and held open: an
// interface without a link-layer header, whose far end the test plays.
class Tun {
 public:
  explicit Tun(const std::string& name) : fd_(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC)) {
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (fd_ >= 0 && ::ioctl(fd_, TUNSETIFF, &ifr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  Tun(const Tun&) = delete;
  ~Tun() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& packet) const {
    return ::write(fd_, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size());
  }
  // The next UDP datagram that leaves the device for `to`:`port`, or
  // nothing within `timeout`; what else leaves (listener reports) is
  // passed over.
  std::optional<Packet> receive(int family, const std::string& to, uint16_t port,
                                std::chrono::milliseconds timeout = 2s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string buf(70000, '\0');
    for (int reads = 0; reads < 1000; ++reads) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return {};
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) continue;
      auto p = datagramOf(family, buf.substr(0, static_cast<std::size_t>(n)));
      if (p && p->to == to && p->toPort == port) return p;
    }
    return {};
  }

 private:
  int fd_;
};

// An interface without a link-layer header attached beside the Ethernet
// ones: the relay, on a wildcard, must read nothing amiss on either. A
// client behind the tun device has its own session.
class TopologyL3 : public Hosts, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_OFFLOAD();
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
      if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") FAIL() << "no /dev/net/tun";
      GTEST_SKIP() << "no /dev/net/tun";
    }
    ASSERT_TRUE(lay(GetParam(), 9000, 9000));
  }
};

TEST_P(TopologyL3, ExchangesOnEveryLinkAreAnsweredByteForByte) {
  const int f = GetParam();
  const auto& p = planOf(f);
  std::optional<Udp> user, server;
  {
    InNetns at(*client);
    ASSERT_TRUE(at.ok());
    user.emplace(f, p.client);
  }
  {
    InNetns at(*target);
    ASSERT_TRUE(at.ok());
    server.emplace(f, p.target);
  }
  InNetns at(*relay);
  ASSERT_TRUE(at.ok());
  // Up, with its address, before the relay starts: attached with the rest.
  Tun tun("tn0");
  ASSERT_TRUE(tun.ok());
  ASSERT_TRUE(relay->ip("link set tn0 mtu 9000 up"));
  ASSERT_TRUE(relay->ip("addr add " + p.relayTunSide + p.prefix + " dev tn0" + nodad(f)));
  udpproxy::Options options;
  options.offload = true;
  Relay r(wildcard(f), endpoint(p.target, server->port()), options);
  Ends x{*user, p.relayClientSide, r.port(), *server, p.relayTargetSide};
  Tally t;
  constexpr uint16_t tunPort = 40000;
  std::optional<uint16_t> tunUpstream;
  auto overTun = [&](Sizes s, unsigned n) {
    SCOPED_TRACE("exchange " + std::to_string(n) + " over tn0: " + std::to_string(s.request) + " bytes, reply " +
                 std::to_string(s.reply));
    const std::string request = pattern(s.request, n), reply = pattern(s.reply, n + 97);
    ASSERT_TRUE(tun.send(packetOf(f, {p.tunClient, p.relayTunSide, tunPort, r.port(), request})));
    const auto e = server->receive();
    ASSERT_TRUE(e) << "did not reach the target";
    if (!tunUpstream) {
      tunUpstream = e->port();
      ++t.sessions;
    }
    t.request(s.request);
    EXPECT_TRUE(sameBytes(e->data, request.substr(0, requestCut)));
    EXPECT_EQ(ipText(e->from), p.relayTargetSide);
    EXPECT_EQ(e->port(), *tunUpstream);
    EXPECT_NE(e->port(), *x.upstreamPort) << "the two clients in one session";
    server->sendTo(reply, e->from);
    const auto back = tun.receive(f, p.tunClient, tunPort);
    ASSERT_TRUE(back) << "the reply did not reach the client behind tn0";
    t.reply(s.reply);
    EXPECT_TRUE(sameBytes(back->data, reply.substr(0, replyCut)));
    EXPECT_EQ(back->from, p.relayTunSide);
    EXPECT_EQ(back->fromPort, r.port());
    EXPECT_TRUE(back->summed) << "a reply whose checksum does not hold";
  };
  for (std::size_t i = 0; i < std::size(mixed); ++i) {
    relayed(x, mixed[i], static_cast<unsigned>(i), t);
    if (i % 2 == 0 && x.upstreamPort) overTun(mixed[i], static_cast<unsigned>(200 + i));
  }
  EXPECT_FALSE(tun.receive(f, p.tunClient, tunPort, 300ms)) << "a reply reached the client behind tn0 again";
  nothingMore(x);
  expectFigures(r, t);
}

INSTANTIATE_TEST_SUITE_P(Family, TopologyL3, ::testing::Values(AF_INET, AF_INET6), familyName);

}  // namespace
