// SPDX-License-Identifier: Apache-2.0
// The relay under load, floods, churn, exhaustion and signals. Every run is
// bounded in time and talks to loopback only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "relay.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers slow every datagram down and hold freed memory back, so
// their builds run the same flows shorter and leave memory bounds to the
// release build.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
const std::string roundTrips = sanitized ? "100000" : "1000000";

const std::string tarnwick = TARNWICK_BINARY;
const std::string echoBinary = BENCH_ECHO;
const std::string loadBinary = BENCH_LOAD;

// The relay as an operator runs it, in front of the benchmark's echo target.
struct RelayProcess {
  uint16_t echoPort = freePort(AF_INET);
  Child echo{echoBinary, {}, {std::to_string(echoPort), "2"}};
  RelayChild relay{tarnwick, hostPort(AF_INET, echoPort), {.cpus = 4}};
  const uint16_t port = relay.port();
  RelayProcess() { relay.started(); }
  std::string pid() const { return std::to_string(relay.child.pid()); }
};

// The messages of a relay's log but for the stats lines a test asked for.
std::vector<std::string> withoutStats(const std::string& log) {
  auto m = messages(log);
  std::erase_if(m, [](const std::string& line) { return line.starts_with("stats "); });
  return m;
}

void raiseOpenFiles(rlim_t wanted) {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  rlimit raised{std::max(l.rlim_cur, wanted), std::max(l.rlim_max, wanted)};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
}

TEST(Stress, SoakEveryReplyReachesItsOwnClientUnchanged) {
  RelayProcess p;
  // 1,000 clients, two datagrams in flight each, until a million round
  // trips (two million datagrams relayed) or two minutes.
  constexpr uint64_t clients = 1000;
  Child load(loadBinary, {},
             {hostPort(AF_INET, p.port), std::to_string(clients), "2", "200", "120", "2", "1000", roundTrips});
  // Warm-up: every session open, and a tenth of the round trips made.
  const uint64_t warmTrips = std::stoull(roundTrips) / 10;
  std::optional<udpproxy::Stats> s;
  for (int i = 0; i < 600 && (s = p.relay.stats()) && (s->sessions < clients || s->in < warmTrips); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(s && s->sessions == clients && s->in >= warmTrips) << (s ? udpproxy::statsLine(*s) : "no stats");
  const long warm = residentKiB(p.pid());
  ASSERT_EQ(load.wait(180s), 0) << load.out();
  const long end = residentKiB(p.pid());
  auto report = loadReport(load.out());
  EXPECT_GE(report["roundtrips"], std::stod(roundTrips)) << load.out();
  EXPECT_EQ(report["corrupt"], 0) << load.out();  // a reply to a wrong client counts here
  EXPECT_LE(report["lost"] * 10'000, report["roundtrips"]) << load.out();
  // No growth per datagram.
  if (!sanitized) {
    EXPECT_LE(end, warm + 4096) << "resident KiB after warm-up " << warm << ", at the end " << end;
  }
  EXPECT_EQ(withoutStats(p.relay.child.err()), std::vector<std::string>{"tarnwick initialized"});
  std::printf("soak: %s resident KiB: %ld after warm-up, %ld at the end\n", load.out().c_str(), warm, end);
}

TEST(Stress, OverloadToAFullTargetStaysBoundedAndRecovers) {
  raiseOpenFiles(4096);
  Udp target(AF_INET);  // reads nothing while the flood lasts: full
  RelayChild process(tarnwick, target.address(), {.cpus = 4});
  ASSERT_TRUE(process.started());
  const uint16_t port = process.port();
  Child& relay = process.child;
  const long idle = residentKiB(std::to_string(relay.pid()));

  std::atomic<bool> flooding{true};
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 4; ++t)
    flood.emplace_back([&] {
      std::vector<Udp> clients;
      for (int i = 0; i < 100; ++i) clients.emplace_back(AF_INET);
      const std::string payload(1000, 'x');
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (flooding && std::chrono::steady_clock::now() < deadline)
        for (auto& c : clients) {
          c.sendTo(payload, "127.0.0.1", port);
          sent.fetch_add(1, std::memory_order_relaxed);
        }
    });
  long peak = 0;
  for (int i = 0; i < 30; ++i) {  // three seconds
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, residentKiB(std::to_string(relay.pid())));
  }
  flooding = false;
  for (auto& t : flood) t.join();
  if (!sanitized) {
    EXPECT_LE(peak, idle + 64 * 1024) << "resident KiB idle " << idle << ", peak " << peak;
  }
  std::printf("overload: %llu datagrams offered in 3 s; resident KiB idle %ld, peak %ld\n",
              static_cast<unsigned long long>(sent.load()), idle, peak);

  // The flood is over: drain the target, and a new client is served as usual.
  while (target.receive(200ms)) {
  }
  Udp client(AF_INET);
  std::optional<Received> reply;
  for (int i = 0; i < 20 && !reply; ++i) {
    client.sendTo("after the flood", "127.0.0.1", port);
    for (auto got = target.receive(200ms); got; got = target.receive(50ms))
      if (got->data == "after the flood") target.sendTo(got->data, got->from);
    reply = client.receive(200ms);
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "after the flood");
  ASSERT_FALSE(relay.wait(0ms)) << relay.err();  // still running
}

TEST(Stress, ChurnOfTenThousandClientsLeavesNothingBehind) {
  raiseOpenFiles(30000);
  EchoTarget target(AF_INET);
  FakeTime time;
  Relay relay("127.0.0.1:0", target.address(), time.options());
  // Waves of clients that each exchange one datagram and go away; returns
  // once the relay has pruned them all.
  auto wave = [&](int clients) {
    std::vector<Udp> batch;
    for (int i = 0; i < clients; ++i) {
      batch.emplace_back(AF_INET);
      batch.back().sendTo("hello", "127.0.0.1", relay.port());
    }
    // A burst may overflow a socket buffer on the way; those ask again.
    int answered = 0;
    for (auto& c : batch)
      for (int attempt = 0; attempt < 3; ++attempt) {
        if (auto r = c.receive(1s); r && r->data == "hello") {
          ++answered;
          break;
        }
        c.sendTo("hello", "127.0.0.1", relay.port());
      }
    // They go quiet, and the pruner's next sweep removes them.
    time.advance(301s);
    EXPECT_TRUE(time.waitForSweep());
    return answered;
  };
  auto settle = [] {
    std::this_thread::sleep_for(300ms);
    ::malloc_trim(0);  // count what is held, not what the allocator keeps
  };
  // The first two ten thousands warm up every cache there is (the allocator's
  // per-thread arenas settle only on the second); the third must leave
  // nothing more behind.
  auto churn = [&] {
    int answered = 0;
    for (int w = 0; w < 20; ++w) answered += wave(500);
    return answered;
  };
  EXPECT_EQ(churn(), 10'000);
  EXPECT_EQ(churn(), 10'000);
  settle();
  const int fds = openDescriptors();
  const long rss = residentKiB();
  EXPECT_EQ(churn(), 10'000);
  int now = 0;
  for (int i = 0; i < 100 && (now = openDescriptors()) > fds; ++i) std::this_thread::sleep_for(20ms);
  settle();
  EXPECT_EQ(openDescriptors(), fds);
  if (!sanitized) {
    // Anything kept per client (a session is several hundred bytes) would
    // show as megabytes here.
    EXPECT_LE(residentKiB(), rss + 2048) << "resident KiB before " << rss;
  }
  std::printf("churn: 10,000 clients; descriptors %d before, %d after; resident KiB %ld before, %ld after\n", fds,
              openDescriptors(), rss, residentKiB());
}

TEST(Stress, OutOfDescriptorsQuietSessionsEndForNewClientsAndThePrunerGivesTheRoomBack) {
  CapturedStderr err;
  // Answered by hand: the upstream port a datagram comes from tells its
  // session.
  Udp target(AF_INET);
  FakeTime time;
  auto options = time.options();
  options.threads = 1;
  options.tellInterval = 20ms;  // so that the line comes within the test
  Relay relay("127.0.0.1:0", target.address(), options);
  std::vector<Udp> clients;
  for (int i = 0; i < 10; ++i) clients.emplace_back(AF_INET);
  // Room for four sessions, no more. The limit caps descriptor numbers, so
  // the free numbers below the highest one in use are taken first.
  std::vector<int> fillers;
  const int highest = openDescriptors() + 64;
  for (int fd; (fd = ::dup(0)) >= 0;) {
    fillers.push_back(fd);
    if (fd >= highest) break;
  }
  for (int fd = 0; fd < fillers.back(); ++fd)
    if (::fcntl(fd, F_GETFD) < 0) fillers.push_back(::dup(0));
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  const int next = *std::max_element(fillers.begin(), fillers.end()) + 1;
  rlimit low{static_cast<rlim_t>(next + 4), saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto relayed = [&](const Udp& c) { return relayedThrough(target, c, relay.port()); };
  // The figures once they are these, every datagram relayed both ways and
  // none lost for want of room.
  auto expectFigures = [&](uint64_t sessions, uint64_t created, uint64_t pruned, uint64_t endedEarly) {
    const auto f = relay.statsOnce([&](const udpproxy::Stats& s) {
      return s.sessions == sessions && s.created == created && s.pruned == pruned && s.endedEarly == endedEarly &&
             s.out == s.in;
    });
    EXPECT_EQ(f.sessions, sessions) << udpproxy::statsLine(f);
    EXPECT_EQ(f.created, created) << udpproxy::statsLine(f);
    EXPECT_EQ(f.pruned, pruned) << udpproxy::statsLine(f);
    EXPECT_EQ(f.endedEarly, endedEarly) << udpproxy::statsLine(f);
    EXPECT_EQ(f.out, f.in) << udpproxy::statsLine(f);
    EXPECT_EQ(f.dialFailed + f.inDropped + f.outDropped, 0u) << udpproxy::statsLine(f);
  };
  // Four established clients fill the room: answered, and talking again
  // seconds later. The first is the longest idle.
  std::vector<std::optional<uint16_t>> upstream(clients.size());
  for (int i = 0; i < 4; ++i) {
    time.advance(1s);
    upstream[i] = relayed(clients[i]);
    ASSERT_TRUE(upstream[i]) << i;
  }
  for (int i = 0; i < 4; ++i) {
    time.advance(1s);
    EXPECT_EQ(relayed(clients[i]), upstream[i]) << i;
  }
  expectFigures(4, 4, 0, 0);
  // They go quiet for over a minute. A new client is served at once: with
  // only those to choose from, the longest idle of them ends for it.
  time.advance(61s);
  EXPECT_TRUE(relayed(clients[4]));
  expectFigures(4, 5, 0, 1);
  // The first comes back, and the new client's session, which has proven
  // nothing yet, ends for it, though the established three were idle
  // longer; they keep theirs.
  time.advance(1s);
  EXPECT_TRUE(relayed(clients[0]));
  expectFigures(4, 6, 0, 2);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(relayed(clients[i]), upstream[i]) << i;
  // The four go quiet, the pruner closes their sockets, and the room they
  // held is whole again: four new clients are served, none ending another;
  // a fifth has one ended for it.
  time.advance(301s);
  EXPECT_TRUE(time.waitForSweep());
  expectFigures(0, 6, 4, 2);
  for (int i = 5; i < 9; ++i) {
    time.advance(1s);
    EXPECT_TRUE(relayed(clients[i])) << i;
  }
  expectFigures(4, 10, 4, 2);
  time.advance(1s);
  EXPECT_TRUE(relayed(clients[9]));
  expectFigures(4, 11, 4, 3);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  for (int fd : fillers) ::close(fd);
  // The log told of each session ended, and of nothing else.
  for (int i = 0; i < 100 && toldEndedEarly(messages(err.text())) < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(toldEndedEarly(messages(err.text())), 3u);
  for (const auto& m : messages(err.text()))
    EXPECT_TRUE(m.starts_with("ended ") &&
                m.ends_with(" sessions early to make room for new clients: no descriptor left"))
        << m;
}

// Address space a few MiB above what the serving relay maps, and a flood of
// new clients: allocations fail, each costs the datagram it was for, and no
// loop stops, so every client established before is still served.
// The sanitizers' allocators reserve address space of their own: the release
// build alone runs this.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(Stress, UnderMemoryPressureEstablishedClientsAreStillServed) {
  raiseOpenFiles(30000);
  RelayProcess p;
  std::vector<Udp> established;
  for (int i = 0; i < 20; ++i) {
    established.emplace_back(AF_INET);
    ASSERT_TRUE(roundTrip(established.back(), p.port));
  }
  const long mapped = [&] {
    std::ifstream status("/proc/" + p.pid() + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
    return 0L;
  }();
  ASSERT_GT(mapped, 0);
  const rlimit tight{static_cast<rlim_t>(mapped + 1024) * 1024, static_cast<rlim_t>(mapped + 1024) * 1024};
  ASSERT_EQ(::prlimit(p.relay.child.pid(), RLIMIT_AS, &tight, nullptr), 0);

  for (int wave = 0; wave < 28; ++wave) {
    std::vector<Udp> newcomers;
    for (int i = 0; i < 500; ++i) {
      newcomers.emplace_back(AF_INET);
      newcomers.back().sendTo("new", "127.0.0.1", p.port);
    }
    std::this_thread::sleep_for(20ms);
  }
  int served = 0;
  for (const auto& c : established) served += roundTrip(c, p.port).has_value();
  EXPECT_EQ(served, 20);
  // Its first loop still answers the stats signal.
  p.relay.child.kill(SIGUSR1);
  EXPECT_TRUE(p.relay.child.waitForLog("stats sessions=")) << p.relay.child.err().substr(0, 3000);
  EXPECT_FALSE(p.relay.child.wait(0ms)) << p.relay.child.err();  // still running
}
#endif

class Signals : public ::testing::TestWithParam<int> {};

TEST_P(Signals, UnderLoadTheSignalEndsItWithItsOwnStatus) {
  EchoTarget target(AF_INET);
  RelayChild process(tarnwick, target.address());
  ASSERT_TRUE(process.started());
  const uint16_t port = process.port();
  Child& relay = process.child;
  std::atomic<bool> loading{true};
  std::thread load([&] {
    std::vector<Udp> clients;
    for (int i = 0; i < 50; ++i) clients.emplace_back(AF_INET);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (loading && std::chrono::steady_clock::now() < deadline)
      for (auto& c : clients) c.sendTo("load", "127.0.0.1", port);
  });
  std::this_thread::sleep_for(300ms);
  relay.kill(GetParam());
  EXPECT_EQ(relay.wait(5s), 128 + GetParam());
  loading = false;
  load.join();
  // Nothing is left holding the address: at once on epoll; on io_uring once
  // the kernel has ended the dead process's rings, which it does on its
  // own time, within a second.
  bool freed = false;
  for (int i = 0; i < 100 && !freed; ++i) {
    try {
      Udp(AF_INET, "127.0.0.1", port);
      freed = true;
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(10ms);
    }
    if (engineOf() == "epoll") break;
  }
  EXPECT_TRUE(freed) << "the address is still held";
}

INSTANTIATE_TEST_SUITE_P(Kill, Signals, ::testing::Values(SIGTERM, SIGINT, SIGKILL),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
