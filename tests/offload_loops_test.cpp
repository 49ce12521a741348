// SPDX-License-Identifier: Apache-2.0
// No datagram goes round through the relay in the mode: one forged from its
// own listening address, or from a session's upstream socket, is relayed by
// neither the program nor the sockets, once or again, while the sessions
// stay the kernel's; and a target that is the relay's own listening address
// is refused before anything is attached.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kernel.h"
#include "relay.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

sockaddr_storage addressOf(int family, const std::string& ip) {
  sockaddr_storage a{};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &in.sin_addr);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
    in6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr);
  }
  return a;
}

// A datagram whose source is forged: a raw socket writes the UDP header
// itself, with any source port, from a local address. IPv6 needs its
// checksum, which the system then computes.
bool sendForged(int family, const std::string& fromIp, uint16_t fromPort, const std::string& toIp, uint16_t toPort,
                const std::string& payload) {
  const int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return false;
  const int checksumAt = offsetof(udphdr, check);
  const sockaddr_storage from = addressOf(family, fromIp), to = addressOf(family, toIp);
  const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  udphdr h{};
  h.source = htons(fromPort);
  h.dest = htons(toPort);
  h.len = htons(static_cast<uint16_t>(sizeof h + payload.size()));
  h.check = 0;  // none on IPv4, which allows it
  std::string packet(reinterpret_cast<const char*>(&h), sizeof h);
  packet += payload;
  const bool sent =
      (family == AF_INET || ::setsockopt(fd, IPPROTO_IPV6, IPV6_CHECKSUM, &checksumAt, sizeof checksumAt) == 0) &&
      ::bind(fd, reinterpret_cast<const sockaddr*>(&from), length) == 0 &&
      ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), length) ==
          static_cast<ssize_t>(packet.size());
  ::close(fd);
  return sent;
}

struct Forged {
  const char* name;
  bool wildcard = false;      // the relay listens on every address, else on loopback
  bool fromUpstream = false;  // from the session's upstream socket, else from the listening port
  bool fromOther = false;     // from the other address, else from loopback
  bool toOther = false;       // sent to the other address, else to loopback
  bool fromTarget = false;    // from the target's own address and port, which an echoing target answers
  friend void PrintTo(const Forged& f, std::ostream* os) { *os << f.name; }
};

using Case = std::tuple<Forged, int>;

class KernelLoops : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_OFFLOAD();
    ASSERT_TRUE(enterNetns(host, in, "loops", {"addr add 2001:db8::2/128 dev lo nodad"}));
  }
  void TearDown() override {
    in.reset();
    host.reset();
  }
  const Forged& forged() const { return std::get<0>(GetParam()); }
  int family() const { return std::get<1>(GetParam()); }
  std::string ip() const { return loopback(family()); }
  // An address of the namespace's besides loopback's.
  std::string other() const { return family() == AF_INET ? "127.0.0.2" : "2001:db8::2"; }

  std::optional<Netns> host;
  std::optional<InNetns> in;
};

// Each forged datagram is sent three times: no copy reaches the target, the
// sockets drop and count each once (as they do without the mode), and the
// figures then stay as they are; the program, alone once the loops stop,
// relays none either. The client's own datagrams meanwhile are relayed in
// the kernel, so that the program was there to relay them.
TEST_P(KernelLoops, AForgedDatagramFromTheRelayItselfIsRelayedByNeitherPath) {
  const auto& f = forged();
  Udp target(family());
  udpproxy::Options options;
  options.offload = true;
  const std::string listen = f.wildcard ? (family() == AF_INET ? "0.0.0.0:0" : "[::]:0") : hostPort(family(), 0);
  Relay relay(listen, target.address(), options);
  Udp client(family());
  std::optional<uint16_t> upstream;
  for (const std::string d : {"first", "second"}) {
    const auto e = exchange(client, ip(), relay.port(), target, d, "re " + d);
    ASSERT_TRUE(e.reply) << d;
    upstream = e.atTarget->port();
  }
  const uint16_t fromPort = f.fromTarget ? target.port() : f.fromUpstream ? *upstream : relay.port();
  const std::string fromIp = f.fromOther ? other() : ip(), toIp = f.toOther ? other() : ip();
  constexpr uint64_t copies = 3;
  auto forge = [&](const std::string& d) {
    for (uint64_t i = 0; i < copies; ++i)
      ASSERT_TRUE(sendForged(family(), fromIp, fromPort, toIp, relay.port(), d + " " + std::to_string(i)));
  };
  // Once the client's own datagram has been relayed, to the target and
  // back, in the kernel or by the sockets.
  auto served = [&](const std::string& d) {
    const auto e = exchange(client, ip(), relay.port(), target, d, "re " + d);
    ASSERT_TRUE(e.atTarget) << d;
    EXPECT_EQ(e.atTarget->data, d);
    EXPECT_EQ(e.atTarget->port(), *upstream);
    ASSERT_TRUE(e.reply) << d;
    EXPECT_EQ(e.reply->data, "re " + d);
  };

  // Beside the loops. A datagram is counted just after it has gone: both
  // exchanges are, before anything is forged.
  const auto before = relay.statsOnce([](const auto& s) { return s.in == 2 && s.out == 2; });
  ASSERT_EQ(before.in, 2u);
  ASSERT_NO_FATAL_FAILURE(forge("loop?"));
  EXPECT_FALSE(target.receive(300ms)) << "a forged datagram was relayed";
  const auto dropped = relay.statsOnce([&](const auto& s) { return s.inDropped >= before.inDropped + copies; });
  EXPECT_EQ(dropped.in, before.in);
  EXPECT_EQ(dropped.inDropped, before.inDropped + copies);
  // Nothing goes on arriving, anywhere the figures would tell.
  EXPECT_FALSE(target.receive(200ms));
  const auto later = relay.stats();
  EXPECT_EQ(later.in, dropped.in);
  EXPECT_EQ(later.out, dropped.out);
  EXPECT_EQ(later.inDropped, dropped.inDropped);
  EXPECT_EQ(later.sessions, 1u);
  EXPECT_EQ(later.created, 1u);
  ASSERT_NO_FATAL_FAILURE(served("after"));

  // The program alone.
  relay.stop();
  ASSERT_NO_FATAL_FAILURE(served("kernel"));
  const auto alone = relay.stats();
  ASSERT_NO_FATAL_FAILURE(forge("kernel loop?"));
  EXPECT_FALSE(target.receive(300ms)) << "a forged datagram was relayed in the kernel";
  const auto still = relay.stats();
  EXPECT_EQ(still.in, alone.in);
  EXPECT_EQ(still.out, alone.out);
  ASSERT_NO_FATAL_FAILURE(served("kernel after"));
  EXPECT_EQ(relay.stats().in, alone.in + 1);
}

const Forged sources[] = {
    {.name = "ListeningAddress"},
    {.name = "WildcardListensThere", .wildcard = true, .toOther = true},
    {.name = "SentToItself", .wildcard = true, .fromOther = true, .toOther = true},
    {.name = "UpstreamSocket", .fromUpstream = true},
    {.name = "UpstreamSocketToAnotherAddress", .wildcard = true, .fromUpstream = true, .toOther = true},
    {.name = "TheTarget", .fromTarget = true},
};

INSTANTIATE_TEST_SUITE_P(Sources, KernelLoops,
                         ::testing::Combine(::testing::ValuesIn(sources), ::testing::Values(AF_INET, AF_INET6)),
                         caseFamilyName<Forged>);

// A relay whose target is its own listening address is refused as it is
// without the mode, before the program is loaded: nothing is attached, and
// the log tells nothing of the mode.
struct SelfCase {
  const char* name;
  std::string listen, target;  // PORT stands for the listening port
};

class KernelSelfTarget : public ::testing::TestWithParam<SelfCase> {};

TEST_P(KernelSelfTarget, IsRefusedBeforeAnythingIsAttached) {
  TARNWICK_REQUIRE_OFFLOAD();
  Netns host("self");
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(host.ip("addr add 2001:db8::2/128 dev lo nodad"));
  InNetns at(host);
  ASSERT_TRUE(at.ok());
  const auto& c = GetParam();
  const std::string port = "5300";  // the namespace is the test's own: nothing else is on it
  auto fill = [&](std::string s) {
    if (auto where = s.find("PORT"); where != std::string::npos) s.replace(where, 4, port);
    return s;
  };
  CapturedStderr log;
  udpproxy::Options options;
  options.offload = true;
  // Were it to serve, it would stop at once.
  udpproxy::Client* client = nullptr;
  bool listened = false;
  options.onListening = [&](const udpproxy::UdpAddr&) {
    listened = true;
    client->Stop();
  };
  auto made = udpproxy::New(fill(c.listen), fill(c.target), testing_support::onEngine(options));
  ASSERT_TRUE(made) << made.error().description;
  client = made->get();
  const auto served = (*made)->ListenAndServe();
  ASSERT_FALSE(served);
  EXPECT_FALSE(listened);
  EXPECT_EQ(served.error().description, "target " + fill(c.target) + ": the relay's own listening address");
  EXPECT_EQ(output("tc -n " + host.name() + " filter show dev lo ingress"), "");
  made->reset();
  EXPECT_EQ(log.text().find("offload"), std::string::npos) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Addresses, KernelSelfTarget,
                         ::testing::Values(SelfCase{"SameAddress", "127.0.0.1:PORT", "127.0.0.1:PORT"},
                                           SelfCase{"SameIpv6Address", "[::1]:PORT", "[::1]:PORT"},
                                           SelfCase{"LoopbackOfAWildcard", ":PORT", "127.0.0.1:PORT"},
                                           SelfCase{"Ipv6OfAWildcard", "[::]:PORT", "[::1]:PORT"},
                                           SelfCase{"AnotherAddressOfAWildcard", "[::]:PORT", "[2001:db8::2]:PORT"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
