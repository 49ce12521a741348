// SPDX-License-Identifier: Apache-2.0
// The relay in this process, on loopback: both directions, sessions, the
// failures it logs and survives, and the pruner through its seam.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "relay.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// Relay and sockets of one family, IPv4 or IPv6.
class RelayTest : public ::testing::TestWithParam<int> {
 protected:
  int family() const { return GetParam(); }
  std::string ip() const { return loopback(family()); }
  Udp socket() const { return Udp(family()); }
  std::unique_ptr<Relay> relayTo(uint16_t targetPort, udpproxy::Options options = {}) {
    return std::make_unique<Relay>(hostPort(family(), 0), hostPort(family(), targetPort), std::move(options));
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xff);
  return s;
}

TEST_P(RelayTest, ReplyComesBackFromTheListeningAddress) {
  EchoTarget target(family());
  auto relay = relayTo(target.port());
  Udp client = socket();
  const std::string payload = pattern(256);  // every byte value
  client.sendTo(payload, ip(), relay->port());
  auto reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, payload);
  EXPECT_EQ(reply->port(), relay->port());
}

struct Sizes {
  std::size_t sent, targetGets, replied, clientGets;
  friend void PrintTo(const Sizes& s, std::ostream* os) {
    *os << s.sent << "->" << s.targetGets << " " << s.replied << "->" << s.clientGets;
  }
};

class SizeLimits : public ::testing::TestWithParam<std::tuple<int, Sizes>> {};

TEST_P(SizeLimits, EachDirectionIsCutAtItsOwnLimit) {
  const auto [family, s] = GetParam();
  Udp target(family);
  Relay relay(hostPort(family, 0), target.address());
  Udp client(family);
  client.sendTo(pattern(s.sent), loopback(family), relay.port());
  auto got = target.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, pattern(s.targetGets));
  target.sendTo(pattern(s.replied), got->from);
  auto reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, pattern(s.clientGets));
}

INSTANTIATE_TEST_SUITE_P(Both, SizeLimits,
                         ::testing::Combine(::testing::Values(AF_INET, AF_INET6),
                                            ::testing::Values(Sizes{0, 0, 0, 0},  // zero-length, and it opens a session
                                                              Sizes{2048, 2048, 1024, 1024},
                                                              Sizes{2049, 2048, 1025, 1024},
                                                              Sizes{60000, 2048, 60000, 1024})));

TEST_P(RelayTest, EachClientHasItsOwnUpstreamPort) {
  Udp target = socket();
  auto relay = relayTo(target.port());
  Udp a = socket(), b = socket();
  a.sendTo("from a", ip(), relay->port());
  auto fromA = target.receive();
  b.sendTo("from b", ip(), relay->port());
  auto fromB = target.receive();
  ASSERT_TRUE(fromA && fromB);
  EXPECT_EQ(fromA->data, "from a");
  EXPECT_EQ(fromB->data, "from b");
  EXPECT_NE(fromA->port(), fromB->port());
  EXPECT_NE(fromA->port(), relay->port());

  // The same client keeps its port; each reply reaches its own client.
  a.sendTo("again", ip(), relay->port());
  auto again = target.receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port(), fromA->port());
  target.sendTo("to b", fromB->from);
  target.sendTo("to a", fromA->from);
  auto ra = a.receive(), rb = b.receive();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->data, "to a");
  EXPECT_EQ(rb->data, "to b");
}

TEST_P(RelayTest, StrangerOnTheUpstreamPortNeverReachesTheClient) {
  Udp target = socket();
  auto relay = relayTo(target.port());
  Udp client = socket();
  client.sendTo("hello", ip(), relay->port());
  auto got = target.receive();
  ASSERT_TRUE(got);
  Udp stranger = socket();
  stranger.sendTo("spoof", got->from);
  target.sendTo("genuine", got->from);
  auto reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "genuine");
  EXPECT_FALSE(client.receive(300ms));
}

TEST_P(RelayTest, RefusingTargetIsLoggedAndRelayingResumes) {
  CapturedStderr err;
  const uint16_t targetPort = freePort(family());
  auto relay = relayTo(targetPort);
  Udp client = socket();
  for (int i = 0; i < 5; ++i) {
    client.sendTo("anyone?", ip(), relay->port());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(err.waitFor("->" + hostPort(family(), targetPort) + ": Connection refused")) << err.text();
  for (const auto& m : messages(err.text()))
    EXPECT_TRUE(m.starts_with("read udp ") || m.starts_with("write udp ")) << m;

  // The target comes up on its port: the same session carries on.
  std::optional<uint16_t> upstream;
  auto serveOnce = [&] {
    Udp target(family(), "", targetPort);
    std::optional<Received> reply;
    for (int i = 0; i < 50 && !reply; ++i) {
      client.sendTo("back?", ip(), relay->port());
      if (auto got = target.receive(100ms)) {
        if (upstream) {
          EXPECT_EQ(got->port(), *upstream);  // no session was lost
        }
        upstream = got->port();
        target.sendTo(got->data, got->from);
        reply = client.receive(1s);
      }
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, "back?");
  };
  serveOnce();
  // It goes away and comes back on the same port.
  for (int i = 0; i < 3; ++i) {
    client.sendTo("gone?", ip(), relay->port());
    std::this_thread::sleep_for(20ms);
  }
  serveOnce();
}

// Every thread reads the listening address with a socket of its own; the
// system keeps each client on one of them.
TEST_P(RelayTest, ManyClientsEachKeepOneSessionAndHearFromTheListeningAddress) {
  Udp target = socket();
  auto relay = relayTo(target.port());
  EXPECT_EQ(socketsOnPort(relay->port()), 4);
  constexpr int count = 64;
  std::vector<Udp> clients;
  for (int i = 0; i < count; ++i) clients.push_back(socket());
  std::map<std::string, std::set<uint16_t>> upstream;
  std::map<std::string, sockaddr_storage> sessionOf;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < count; ++i) clients[i].sendTo(std::to_string(i), ip(), relay->port());
    for (int i = 0; i < count; ++i) {
      auto got = target.receive();
      ASSERT_TRUE(got);
      upstream[got->data].insert(got->port());
      sessionOf[got->data] = got->from;
    }
  }
  ASSERT_EQ(upstream.size(), static_cast<std::size_t>(count));
  std::set<uint16_t> ports;
  for (const auto& [who, seen] : upstream) {
    EXPECT_EQ(seen.size(), 1u) << who << " came from several upstream ports";
    ports.insert(*seen.begin());
  }
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(count));
  for (const auto& [who, from] : sessionOf) target.sendTo(who + " back", from);
  for (int i = 0; i < count; ++i) {
    auto reply = clients[i].receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, std::to_string(i) + " back");
    EXPECT_EQ(reply->port(), relay->port());
  }
}

TEST_P(RelayTest, FailureToListenIsReturned) {
  auto expectTaken = [&](const std::string& address) {
    udpproxy::Client* client = nullptr;
    udpproxy::Options options;
    // Should it listen after all, it stops at once rather than serve on.
    options.onListening = [&client](const udpproxy::UdpAddr&) { client->Stop(); };
    auto c = udpproxy::New(address, hostPort(family(), 9), testing_support::onEngine(options));
    ASSERT_TRUE(c);
    client = c->get();
    auto served = (*c)->ListenAndServe();
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().description, "listen udp " + address + ": Address already in use");
  };
  Udp taken = socket();
  expectTaken(taken.address());
  // A relay's sockets share its address among themselves, not with a second
  // relay.
  Udp target = socket();
  auto relay = relayTo(target.port());
  expectTaken(hostPort(family(), relay->port()));
}

// True when nothing listens at the port any more: a connected socket is told
// so by the system.
bool portClosed(int family, uint16_t port) {
  Udp probe(family);
  probe.connectTo(loopback(family), port);
  probe.send("anyone?");
  return probe.receiveError(1s) == ECONNREFUSED;
}

// A session idle for exactly the limit stays; one idle a nanosecond longer
// goes at the next sweep, with its socket, and its client starts afresh.
TEST_P(RelayTest, IdleSessionGoesAtTheFirstSweepPastTheLimit) {
  FakeTime time;
  Udp target = socket();
  auto relay = relayTo(target.port(), time.options());
  Udp client = socket();
  client.sendTo("first", ip(), relay->port());
  auto first = target.receive();
  ASSERT_TRUE(first);

  time.advance(300s);
  ASSERT_TRUE(time.waitForSweep());
  client.sendTo("still", ip(), relay->port());
  auto still = target.receive();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->port(), first->port());

  time.advance(300s + 1ns);
  ASSERT_TRUE(time.waitForSweep());
  for (int i = 0; i < 100 && !portClosed(family(), first->port()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(portClosed(family(), first->port()));
  client.sendTo("back", ip(), relay->port());
  auto back = target.receive();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, "back");
  EXPECT_NE(back->port(), first->port());
  const auto s = relay->stats();
  EXPECT_EQ(s.created, 2u);
  EXPECT_EQ(s.pruned, 1u);
  EXPECT_EQ(s.sessions, 1u);
}

// Replies count as activity: a session that only hears from its target
// stays for as long as the target keeps talking.
TEST_P(RelayTest, RepliesAloneKeepASessionAlive) {
  FakeTime time;
  Udp target = socket();
  auto relay = relayTo(target.port(), time.options());
  Udp client = socket();
  client.sendTo("subscribe", ip(), relay->port());
  auto got = target.receive();
  ASSERT_TRUE(got);
  for (int i = 0; i < 5; ++i) {
    time.advance(200s);
    target.sendTo("update " + std::to_string(i), got->from);
    auto update = client.receive();
    ASSERT_TRUE(update) << i;
    EXPECT_EQ(update->data, "update " + std::to_string(i));
    ASSERT_TRUE(time.waitForSweep());
  }
  client.sendTo("still here", ip(), relay->port());
  auto again = target.receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port(), got->port());
  EXPECT_EQ(relay->stats().pruned, 0u);
}

// A stop in the middle of traffic: sessions pruned just before it and new
// clients still arriving during it. Nothing the loops took is forgotten:
// each new client's datagram was relayed or counted as dropped, what was
// counted as relayed reached the target, and no session is freed while the
// system still holds a read or a send of it.
TEST_P(RelayTest, AStopInTheMiddleOfTrafficLosesNothingUncounted) {
  for (int round = 0; round < 4; ++round) {
    Udp target = socket();  // counted by hand, never answering
    const int big = 8 << 20;
    ::setsockopt(target.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    FakeTime time;
    auto options = time.options();
    options.threads = round % 2 == 0 ? 1 : 4;
    auto relay = relayTo(target.port(), options);
    std::vector<Udp> clients;
    for (int i = 0; i < 400; ++i) clients.push_back(socket());
    for (int i = 0; i < 100; ++i) clients[i].sendTo("soon idle", ip(), relay->port());
    relay->statsOnce([](const auto& s) { return s.in >= 100; });
    std::thread sending([&] {
      for (int i = 100; i < 400; ++i) {
        clients[i].sendTo("new", ip(), relay->port());
        if (i % 10 == 0) std::this_thread::sleep_for(1ms);
      }
    });
    std::this_thread::sleep_for(15ms);
    // The sweep that ends the quiet sessions runs as the stop begins.
    time.advance(301s);
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    relay->stop();
    sending.join();
    const auto s = relay->stats();
    EXPECT_LE(s.created, s.in + s.inDropped) << udpproxy::statsLine(s);
    std::size_t arrived = 0;
    for (int i = 0; i < 1000 && target.receive(100ms); ++i) ++arrived;
    EXPECT_EQ(arrived, s.in) << udpproxy::statsLine(s);
  }
}

// More datagrams wait than a loop's ring has buffers for while the loop is
// held up: its receive finds them all taken, ends, and is armed again, and
// every datagram is still relayed or counted where it was lost.
TEST_P(RelayTest, ABurstBeyondTheRingsBuffersIsRelayedOrCounted) {
  Udp target = socket();  // counted by hand
  const int big = 16 << 20;
  ::setsockopt(target.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  std::atomic<bool> hold{false};
  udpproxy::Options options;
  options.threads = 1;
  options.statusInterval = 20ms;
  options.onStatus = [&hold](const udpproxy::Stats&) {
    for (int i = 0; i < 100 && hold; ++i) std::this_thread::sleep_for(5ms);
  };
  auto relay = relayTo(target.port(), options);
  Udp client = socket();
  client.sendTo("first", ip(), relay->port());
  ASSERT_TRUE(target.receive());
  const auto before = relay->statsOnce([](const auto& s) { return s.in >= 1; });
  hold = true;
  std::this_thread::sleep_for(50ms);  // the loop is in the callback now
  constexpr int burst = 3000;
  for (int i = 0; i < burst; ++i) client.sendTo("burst", ip(), relay->port());
  hold = false;
  const auto s =
      relay->statsOnce([&](const auto& s) { return s.in + s.inDropped >= before.in + before.inDropped + burst; });
  EXPECT_EQ(s.in + s.inDropped - before.in - before.inDropped, static_cast<uint64_t>(burst)) << udpproxy::statsLine(s);
  std::size_t arrived = 0;
  for (int i = 0; i < 2 * burst && target.receive(200ms); ++i) ++arrived;
  EXPECT_EQ(arrived, s.in - before.in);
  if (relay->client().engine() == "io_uring") {
    EXPECT_GT(s.ringEmpty, 0u) << "the burst never found the ring's buffers all taken";
  } else {
    EXPECT_EQ(s.ringEmpty, 0u);
  }
}

TEST_P(RelayTest, PrunedSessionsLeaveNoDescriptorBehind) {
  EchoTarget target(family());
  const int before = openDescriptors();
  {
    FakeTime time;
    auto relay = relayTo(target.port(), time.options());
    const int serving = openDescriptors();
    for (int round = 0; round < 2; ++round) {
      {
        std::vector<Udp> clients;
        for (int i = 0; i < 50; ++i) {
          clients.push_back(socket());
          clients.back().sendTo("hi", ip(), relay->port());
          EXPECT_TRUE(clients.back().receive());
        }
        EXPECT_GE(openDescriptors(), serving + 100);  // each client, and its session
      }
      time.advance(301s);
      ASSERT_TRUE(time.waitForSweep());
      // Each loop closes its own sessions once it has them back.
      for (int i = 0; i < 500 && openDescriptors() > serving; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(openDescriptors(), serving);
    }
    EXPECT_EQ(relay->stats().pruned, 100u);
  }
  EXPECT_EQ(openDescriptors(), before);
}

double processCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST_P(RelayTest, IdleRelayStopsPollingAndSleeps) {
  EchoTarget target(family());
  auto relay = relayTo(target.port());
  // Eight clients, spread over the loops by the system.
  std::vector<Udp> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(socket());
  for (int round = 0; round < 20; ++round) {
    for (auto& client : clients) {
      client.sendTo("wake", ip(), relay->port());
      ASSERT_TRUE(client.receive());
    }
  }
  std::this_thread::sleep_for(100ms);
  // A loop that never stopped polling would burn the whole interval on each
  // of its threads; an idle relay takes next to nothing.
  const double before = processCpuSeconds();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(processCpuSeconds() - before, 0.25);
}

INSTANTIATE_TEST_SUITE_P(Families, RelayTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

// Listening on every address takes clients of both families on one socket.
class DualStack : public ::testing::TestWithParam<std::string> {};

TEST_P(DualStack, ServesIpv4AndIpv6Clients) {
  Udp target(AF_INET);
  Relay relay(GetParam(), target.address());
  Udp v4(AF_INET), v6(AF_INET6);
  v4.sendTo("four", "127.0.0.1", relay.port());
  v6.sendTo("six", "::1", relay.port());
  std::set<uint16_t> upstream;
  for (int i = 0; i < 2; ++i) {
    auto got = target.receive();
    ASSERT_TRUE(got);
    upstream.insert(got->port());
    target.sendTo("re " + got->data, got->from);
  }
  EXPECT_EQ(upstream.size(), 2u);
  auto r4 = v4.receive(), r6 = v6.receive();
  ASSERT_TRUE(r4 && r6);
  EXPECT_EQ(r4->data, "re four");
  EXPECT_EQ(r6->data, "re six");
  // The IPv4 client hears back from the IPv4 address it sent to.
  EXPECT_EQ(r4->from.ss_family, AF_INET);
  EXPECT_EQ(r4->port(), relay.port());
  // The other threads joined its socket, one socket each.
  EXPECT_EQ(socketsOnPort(relay.port()), 4);
}

// A client that connected its socket to the address it sends to accepts
// only replies from that address: on a socket of every local address each
// reply leaves from the one its client sent to.
TEST_P(DualStack, ConnectedClientsHearFromTheAddressTheySentTo) {
  EchoTarget target(AF_INET);
  Relay relay(GetParam(), target.address());
  for (const auto& [family, ip] : std::vector<std::pair<int, std::string>>{
           {AF_INET, "127.0.0.1"}, {AF_INET, "127.0.0.2"}, {AF_INET, "127.3.4.5"}, {AF_INET6, "::1"}}) {
    SCOPED_TRACE(ip);
    Udp client(family);
    client.connectTo(ip, relay.port());
    for (int i = 0; i < 3; ++i) {
      client.send("to " + ip);
      auto reply = client.receive();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->data, "to " + ip);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Listen, DualStack, ::testing::Values(":0", "0.0.0.0:0", "[::]:0"));

// A relay whose target is its own listening address would send every
// datagram to itself, without end: it refuses to start.
struct SelfCase {
  const char* name;
  std::string listen, target;  // PORT stands for the listening port
  bool refused;
  friend void PrintTo(const SelfCase& c, std::ostream* os) { *os << c.listen << " -> " << c.target; }
};

class SelfTarget : public ::testing::TestWithParam<SelfCase> {};

TEST_P(SelfTarget, IsRefusedAtStart) {
  const auto& c = GetParam();
  const std::string port = std::to_string(freePort(AF_INET6));
  auto fill = [&](std::string s) {
    if (auto at = s.find("PORT"); at != std::string::npos) s.replace(at, 4, port);
    return s;
  };
  udpproxy::Client* client = nullptr;
  udpproxy::Options options;
  options.onListening = [&client](const udpproxy::UdpAddr&) { client->Stop(); };
  auto made = udpproxy::New(fill(c.listen), fill(c.target), testing_support::onEngine(options));
  ASSERT_TRUE(made) << made.error().description;
  client = made->get();
  auto served = (*made)->ListenAndServe();
  if (!c.refused) {
    EXPECT_TRUE(served) << served.error().description;
    return;
  }
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().description, "target " + fill(c.target) + ": the relay's own listening address");
}

INSTANTIATE_TEST_SUITE_P(Addresses, SelfTarget,
                         ::testing::Values(SelfCase{"SameAddress", "127.0.0.1:PORT", "127.0.0.1:PORT", true},
                                           SelfCase{"SameIpv6Address", "[::1]:PORT", "[::1]:PORT", true},
                                           SelfCase{"LoopbackOfAWildcard", ":PORT", "127.0.0.1:PORT", true},
                                           SelfCase{"AnyLocalAddressOfAWildcard", "0.0.0.0:PORT", "127.3.4.5:PORT",
                                                    true},
                                           SelfCase{"Ipv6OfAWildcard", "[::]:PORT", "[::1]:PORT", true},
                                           SelfCase{"NoHostIsTheLocalMachine", "127.0.0.1:PORT", ":PORT", true},
                                           SelfCase{"OtherAddressSamePort", "127.0.0.1:PORT", "127.0.0.2:PORT", false},
                                           SelfCase{"OtherPort", ":PORT", "127.0.0.1:9", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
