// SPDX-License-Identifier: Apache-2.0
// The built program as an operator reads it: the stats line on SIGUSR1,
// readiness and status for systemd, replies from the address each client
// sent to, and the loops through itself that it refuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

const std::string binary = TARNWICK_BINARY;

std::string padded(std::size_t n, char c) { return std::string(n, c); }

// The relay on a free port of its own, on one core, relaying to `target`.
RelaySetup oneCore(const std::string& host = "127.0.0.1", std::map<std::string, std::string> env = {},
                   std::optional<rlim_t> openFiles = std::nullopt) {
  return {.host = host, .family = AF_INET6, .env = std::move(env), .openFiles = openFiles, .cpus = 1};
}

struct Traffic {
  const char* name;
  std::size_t request, reply;
  udpproxy::Stats figures;
  friend void PrintTo(const Traffic& t, std::ostream* os) { *os << t.name; }
};

class StatsSignal : public ::testing::TestWithParam<Traffic> {};

TEST_P(StatsSignal, LogsTheFiguresOfWhatWasRelayed) {
  const auto& t = GetParam();
  Udp target(AF_INET);
  RelayChild relay(binary, target.address(), oneCore());
  ASSERT_TRUE(relay.started());
  Udp client(AF_INET);
  std::optional<Received> got;
  for (int i = 0; i < 50 && !got; ++i) {  // until it listens
    client.sendTo(padded(t.request, 'q'), "127.0.0.1", relay.port());
    got = target.receive(100ms);
  }
  ASSERT_TRUE(got);
  target.sendTo(padded(t.reply, 'r'), got->from);
  ASSERT_TRUE(client.receive());
  EXPECT_EQ(relay.stats(), t.figures);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StatsSignal,
    ::testing::Values(Traffic{"BelowTheLimits",
                              100,
                              200,
                              {.sessions = 1, .created = 1, .in = 1, .inBytes = 100, .out = 1, .outBytes = 200}},
                      Traffic{"AtTheLimits",
                              2048,
                              1024,
                              {.sessions = 1, .created = 1, .in = 1, .inBytes = 2048, .out = 1, .outBytes = 1024}},
                      Traffic{"OverTheLimits",
                              2049,
                              1025,
                              {.sessions = 1,
                               .created = 1,
                               .in = 1,
                               .inBytes = 2048,
                               .inCut = 1,
                               .out = 1,
                               .outBytes = 1024,
                               .outCut = 1}}),
    [](const auto& info) { return info.param.name; });

TEST(StatsSignal, CountsTheSessionsEndedEarlyForClientsItHadNoDescriptorFor) {
  EchoTarget target(AF_INET);
  // A hard limit too, so that the program cannot raise it.
  RelayChild relay(binary, target.address(), oneCore("127.0.0.1", {}, 16));
  ASSERT_TRUE(relay.started());
  // New clients one after another, each answered, well past the sessions
  // that the limit has room for: that room is the sessions there were
  // before the first was ended.
  constexpr uint64_t clients = 24;
  std::vector<Udp> served;
  std::optional<uint64_t> room;
  std::optional<udpproxy::Stats> f;
  for (uint64_t i = 0; i < clients; ++i) {
    served.emplace_back(AF_INET);
    if (i == 0) {
      ASSERT_TRUE(roundTrip(served.back(), relay.port(), 50));  // until it listens
    } else {
      served.back().sendTo("ping", "127.0.0.1", relay.port());
      const auto reply = served.back().receive();
      ASSERT_TRUE(reply && reply->data == "ping") << i;  // on its first datagram
    }
    const auto last = f;
    f = relay.stats();
    ASSERT_TRUE(f) << i;
    if (!room && f->endedEarly > 0 && last) room = last->sessions;
  }
  ASSERT_TRUE(room) << udpproxy::statsLine(*f);
  ASSERT_LT(*room, clients - 8);  // room was made for many
  // Each client past the room had one ended for it, none for want of
  // room was dropped, and every datagram went through, and back.
  EXPECT_GE(f->endedEarly, clients - *room) << udpproxy::statsLine(*f);
  EXPECT_LE(f->sessions, *room) << udpproxy::statsLine(*f);
  EXPECT_EQ(f->created, clients) << udpproxy::statsLine(*f);
  EXPECT_EQ(f->created, f->sessions + f->endedEarly + f->pruned) << udpproxy::statsLine(*f);
  EXPECT_EQ(f->pruned, 0u) << udpproxy::statsLine(*f);
  EXPECT_EQ(f->dialFailed, f->inDropped) << udpproxy::statsLine(*f);
  EXPECT_EQ(f->dialFailed, 0u) << udpproxy::statsLine(*f);
  EXPECT_EQ(f->out, f->in) << udpproxy::statsLine(*f);
  EXPECT_EQ(f->outDropped + f->inCut + f->outCut + f->logDropped, 0u) << udpproxy::statsLine(*f);
}

// Under systemd: READY=1 once the relay listens, so that a datagram sent at
// once is relayed, and the figures in STATUS=, again every 10 s.
TEST(Notify, ReadyMeansListeningAndStatusFollows) {
  char dir[] = "/tmp/tarnwick-notify-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/notify";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // The next message but those that store the listening sockets, which come
  // before READY=1 (restart_test.cpp has them).
  auto next = [fd](std::chrono::milliseconds timeout) -> std::string {
    for (int i = 0; i < 1000; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
      char buf[1024];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      const auto message = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
      if (!message.starts_with("FDSTORE=1\n")) return message;
    }
    return "";
  };
  {
    EchoTarget target(AF_INET);
    RelayChild relay(binary, target.address(), oneCore("127.0.0.1", {{"NOTIFY_SOCKET", path}}));
    const auto ready = next(5s);
    EXPECT_TRUE(ready.starts_with("READY=1\n")) << ready;
    const std::string engine = "; engine " + engineOf();
    EXPECT_NE(
        ready.find("STATUS=0 sessions; in 0 (cut 0, dropped 0); out 0 (cut 0, dropped 0); ended early 0" + engine),
        std::string::npos)
        << ready;
    Udp client(AF_INET);
    client.sendTo("at once", "127.0.0.1", relay.port());
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, "at once");
    const auto status = next(15s);
    EXPECT_EQ(status, "STATUS=1 sessions; in 1 (cut 0, dropped 0); out 1 (cut 0, dropped 0); ended early 0" + engine);
  }
  ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

// A relay listening on every address answers each client from the address
// it sent to, which a connected client insists on.
TEST(Wildcard, AnswersFromTheAddressEachClientSentTo) {
  EchoTarget target(AF_INET);
  RelayChild relay(binary, target.address(), oneCore(""));
  ASSERT_TRUE(relay.started());
  for (const auto& [family, ip] : std::vector<std::pair<int, std::string>>{
           {AF_INET, "127.0.0.2"}, {AF_INET, "127.3.4.5"}, {AF_INET6, "::1"}, {AF_INET, "127.0.0.1"}}) {
    Udp client(family);
    client.connectTo(ip, relay.port());
    bool answered = false;
    for (int i = 0; i < 50 && !answered; ++i) {
      client.send("to " + ip);
      if (auto r = client.receive(100ms)) answered = r->data == "to " + ip;
    }
    EXPECT_TRUE(answered) << ip;
  }
}

TEST(SelfTarget, IsRefusedWithOneLine) {
  const uint16_t port = freePort(AF_INET);
  const std::string self = std::string("127.0.0.1:").append(std::to_string(port));
  Child child(binary, relayEnv(std::string(":").append(std::to_string(port)), self));
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(
      messages(child.err()),
      (std::vector<std::string>{"tarnwick initialized", "target " + self + ": the relay's own listening address"}));
}

// A datagram whose source is forged: a raw socket writes the UDP header
// itself, with any source port, from a local address.
bool sendForged(const std::string& fromIp, uint16_t fromPort, const std::string& toIp, uint16_t toPort,
                const std::string& payload) {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return false;
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, fromIp.c_str(), &from.sin_addr);
  ::inet_pton(AF_INET, toIp.c_str(), &to.sin_addr);
  std::string packet(sizeof(udphdr), '\0');
  udphdr h{};
  h.source = htons(fromPort);
  h.dest = htons(toPort);
  h.len = htons(static_cast<uint16_t>(sizeof h + payload.size()));
  h.check = 0;  // none: IPv4 allows it
  std::memcpy(packet.data(), &h, sizeof h);
  packet += payload;
  const bool sent = ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
                    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                        static_cast<ssize_t>(packet.size());
  ::close(fd);
  return sent;
}

struct Forged {
  const char* name;
  std::string listen;                              // the relay's host
  std::string from, to;                            // the forged datagram's addresses
  enum Port { listening, upstream, target } port;  // the relay's, a session's, or the target's own
  friend void PrintTo(const Forged& f, std::ostream* os) { *os << f.name; }
};

class ForgedSource : public ::testing::TestWithParam<Forged> {};

// A datagram from the relay's own listening address, from one of its
// upstream sockets, or from the target's own address (which a target that
// echoes would answer, to the relay, from there again) would go round
// through the relay without end: it is dropped and counted, and opens no
// session.
TEST_P(ForgedSource, FromTheRelayItselfIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "forging a source address takes a raw socket, which needs root";
  const auto& f = GetParam();
  Udp target(AF_INET);
  RelayChild relay(binary, target.address(), oneCore(f.listen));
  ASSERT_TRUE(relay.started());
  Udp client(AF_INET);
  std::optional<Received> upstream;
  for (int i = 0; i < 50 && !upstream; ++i) {
    client.sendTo("open", "127.0.0.1", relay.port());
    upstream = target.receive(100ms);
  }
  ASSERT_TRUE(upstream);
  const uint16_t from = f.port == Forged::upstream ? upstream->port()
                        : f.port == Forged::target ? target.port()
                                                   : relay.port();
  ASSERT_TRUE(sendForged(f.from, from, f.to, relay.port(), "loop?"));
  EXPECT_FALSE(target.receive(200ms));
  EXPECT_EQ(relay.stats(), (udpproxy::Stats{.sessions = 1, .created = 1, .in = 1, .inBytes = 4, .inDropped = 1}));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ForgedSource,
    ::testing::Values(Forged{"ListeningAddress", "127.0.0.1", "127.0.0.1", "127.0.0.1", Forged::listening},
                      Forged{"WildcardListensThere", "", "127.0.0.1", "127.0.0.2", Forged::listening},
                      Forged{"SentToItself", "", "127.0.0.7", "127.0.0.7", Forged::listening},
                      Forged{"UpstreamSocket", "127.0.0.1", "127.0.0.1", "127.0.0.1", Forged::upstream},
                      Forged{"TheTarget", "127.0.0.1", "127.0.0.1", "127.0.0.1", Forged::target}),
    [](const auto& info) { return info.param.name; });

}  // namespace
