// SPDX-License-Identifier: Apache-2.0
// The built relay with TARNWICK_METRICS: the settings it refuses at
// start-up, the figures it serves beside the stats line, and scrapers that
// hold connections, never end a request or send garbage, which cost its
// clients nothing, keep no scraper from elsewhere out and leave no
// descriptor behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "exposition.h"
#include "scraper.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

const std::string binary = TARNWICK_BINARY;

int descriptorsOf(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The relay on two cores with its metrics on a port the system chooses.
struct Scraped {
  explicit Scraped(const std::string& target)
      : relay(binary, target, {.env = {{"TARNWICK_METRICS", "127.0.0.1:0"}}, .cpus = 2}) {}
  bool started() {
    if (!relay.started() || !relay.child.waitForLog("metrics listening on tcp ")) return false;
    for (int i = 0; i < 50 && !port; ++i) {
      port = scraper::listeningPort(relay.child.err());
      if (!port) std::this_thread::sleep_for(10ms);
    }
    return port.has_value();
  }
  RelayChild relay;
  std::optional<uint16_t> port;
};

struct Refusal {
  const char* name;
  std::map<std::string, std::string> env;
  std::string line;
  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
};

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, AtStartUpWithStatusOne) {
  Child relay(binary, GetParam().env);
  EXPECT_EQ(relay.wait(), 1);
  const auto logged = messages(relay.err());
  ASSERT_EQ(logged.size(), 1u) << relay.err();
  EXPECT_EQ(logged[0], GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Refused,
    ::testing::Values(Refusal{"MissingPort",
                              relayEnv("127.0.0.1:0", "127.0.0.1:9", {{"TARNWICK_METRICS", "127.0.0.1"}}),
                              "address 127.0.0.1: missing port in address"},
                      Refusal{"BadPort",
                              relayEnv("127.0.0.1:0", "127.0.0.1:9", {{"TARNWICK_METRICS", "127.0.0.1:99999"}}),
                              "address 127.0.0.1:99999: invalid port"},
                      // The other two variables are told first.
                      Refusal{"AfterTheTarget",
                              {{"TARNWICK_PORT", "127.0.0.1:0"}, {"TARNWICK_METRICS", "nonsense"}},
                              "env TARNWICK_TARGET required"},
                      Refusal{"AfterThePort", relayEnv("127.0.0.1", "127.0.0.1:9", {{"TARNWICK_METRICS", "nonsense"}}),
                              "address 127.0.0.1: missing port in address"}),
    [](const auto& info) { return info.param.name; });

TEST(Metrics, RefusesAnAddressInUseAtStartUp) {
  // A listening TCP socket on a port the system chose.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t length = sizeof any;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&any), &length);
  const std::string at = "127.0.0.1:" + std::to_string(ntohs(any.sin_port));
  Child relay(binary, relayEnv("127.0.0.1:0", "127.0.0.1:9", {{"TARNWICK_METRICS", at}}));
  EXPECT_EQ(relay.wait(), 1);
  const auto logged = messages(relay.err());
  ASSERT_EQ(logged.size(), 1u) << relay.err();
  EXPECT_EQ(logged[0], "listen tcp " + at + ": Address already in use");
  ::close(held);
}

TEST(Metrics, ServeWhatTheStatsLineTells) {
  EchoTarget target(AF_INET);
  Scraped s(target.address());
  ASSERT_TRUE(s.started()) << s.relay.child.err();
  Udp client(AF_INET);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(roundTrip(client, s.relay.port()));
  // A reply is counted just after it has gone: the line is read once the
  // last one is in it, and nothing moves the figures after.
  auto line = s.relay.stats();
  for (int i = 0; i < 200 && !(line && line->out == 5); ++i) {
    std::this_thread::sleep_for(10ms);
    line = s.relay.stats();
  }
  ASSERT_TRUE(line);
  const auto r = scraper::get("127.0.0.1", *s.port);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(scraper::relayPart(r->body), udpproxy::metricsText(*line, udpproxy::MetricsForm::text));
}

TEST(Metrics, HostileScrapersCostTheClientsAndOtherScrapersNothingAndLeaveNoDescriptor) {
  EchoTarget target(AF_INET);
  Scraped s(target.address());
  ASSERT_TRUE(s.started()) << s.relay.child.err();
  Udp client(AF_INET);
  ASSERT_TRUE(roundTrip(client, s.relay.port()));
  // Counted before any scrape: a scraper's connection that the listener
  // has yet to see closed would count too, and then seem to vanish.
  const pid_t pid = s.relay.child.pid();
  const int before = descriptorsOf(pid);
  ASSERT_TRUE(scraper::get("127.0.0.1", *s.port));

  // 500 connections held open; one whose request never ends, one that
  // sends garbage.
  std::vector<int> held;
  for (int i = 0; i < 500; ++i) held.push_back(scraper::connectTo("127.0.0.1", *s.port, false));
  for (const int fd : held) ASSERT_GE(fd, 0);
  const int endless = scraper::connectTo("127.0.0.1", *s.port);
  const int garbage = scraper::connectTo("127.0.0.1", *s.port);
  ASSERT_GE(endless, 0);
  ASSERT_GE(garbage, 0);
  const std::string start = "GET /metrics HTTP/1.1\r\nHost: tarnwick\r\nX-Endless: ";
  ::send(endless, start.data(), start.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  std::mt19937 random(25);
  const std::string filler(512, 'a');
  std::string noise(512, '\0');

  int answered = 0;
  const int rounds = 300;
  for (int i = 0; i < rounds; ++i) {
    ::send(endless, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    for (auto& c : noise) c = static_cast<char>(random());
    ::send(garbage, noise.data(), noise.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Each datagram answered within 2 s, or not at all.
    client.sendTo("ping", "127.0.0.1", s.relay.port());
    if (const auto got = client.receive(2s); got && got->data == "ping") ++answered;
  }
  EXPECT_EQ(answered, rounds);
  // Held to 8 connections from 127.0.0.1, they leave room for a scraper
  // from elsewhere.
  const auto elsewhere = scraper::get("127.0.0.1", *s.port, "/metrics", "", "127.0.0.2");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 200u);

  for (const int fd : held) ::close(fd);
  ::close(endless);
  ::close(garbage);
  int after = descriptorsOf(pid);
  for (int i = 0; i < 150 && after != before; ++i) {  // 15 s at most
    std::this_thread::sleep_for(100ms);
    after = descriptorsOf(pid);
  }
  EXPECT_EQ(after, before);
  const auto r = scraper::get("127.0.0.1", *s.port);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
}

}  // namespace
