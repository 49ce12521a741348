// SPDX-License-Identifier: Apache-2.0
// What a relay leaves for the next process: its listening sockets at start,
// and once stopped its sessions, never one idle past the limit; and what
// the next one takes back, with the idle ages they had, even when one of
// its loops cannot run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handoff.h"
#include "log.h"
#include "relay.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// What the relay asked its keeper to do.
struct Keeper {
  std::mutex mutex;
  std::vector<unsigned> kept;  // the listening sockets' indices
  int releases = 0;

  void attach(udpproxy::Options& o) {
    o.keepListener = [this](unsigned index, int) {
      const std::lock_guard lock(mutex);
      kept.push_back(index);
    };
    o.release = [this] {
      const std::lock_guard lock(mutex);
      ++releases;
    };
  }
};

// The clients' ports of the sessions in a hand-over's queue, in order;
// their sockets are closed.
std::vector<uint16_t> clientPorts(int socket) {
  auto got = udpproxy::receiveSessions(socket);
  std::vector<uint16_t> ports;
  for (const auto& s : got.sessions) {
    ports.push_back(ntohs(s.record.client.in4.sin_port));
    ::close(s.fd);
  }
  return ports;
}

// A target, and relays on a clock the test moves whose keepers are the
// test's.
class HandOver : public ::testing::Test {
 protected:
  udpproxy::Options keptBy(Keeper& k) {
    auto o = time.options();
    k.attach(o);
    return o;
  }
  FakeTime time;
  EchoTarget target{AF_INET};
  Keeper keeper;
};

TEST_F(HandOver, ListenersAtStartThenSessionsNotYetIdleMostRecentFirst) {
  auto options = keptBy(keeper);
  options.threads = 2;
  options.sweepInterval = 1h;  // no sweep: the hand-over alone leaves the idle out
  Relay relay("127.0.0.1:0", target.address(), options);
  {
    const std::lock_guard lock(keeper.mutex);
    EXPECT_EQ(keeper.kept, (std::vector<unsigned>{0, 1}));
    EXPECT_EQ(keeper.releases, 0);  // nothing was handed in
  }
  Udp quiet(AF_INET), older(AF_INET), recent(AF_INET);
  ASSERT_TRUE(roundTrip(quiet, relay.port()));
  time.advance(200s);
  ASSERT_TRUE(roundTrip(older, relay.port()));
  time.advance(10s);
  ASSERT_TRUE(roundTrip(recent, relay.port()));
  // `quiet` is past the limit, and its sweep has not come yet.
  time.advance(95s);
  relay.stop();
  auto sent = relay.client().handOver();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->sessions, 2u);
  EXPECT_EQ(clientPorts(sent->socket), (std::vector<uint16_t>{recent.port(), older.port()}));
  ::close(sent->socket);
}

// The next process serves each client through the socket its session had,
// and judges it by the idle age it had: a restart makes no session younger.
TEST_F(HandOver, TheNextProcessServesEachSessionThroughItsSocketAtItsAge) {
  Udp silent(AF_INET);  // answered by hand, so that only the clients make sessions active
  std::vector<uint16_t> upstream(2);
  Udp old(AF_INET), young(AF_INET);
  int queue = -1;
  {
    Relay first("127.0.0.1:0", silent.address(), keptBy(keeper));
    auto through = relayedThrough(silent, old, first.port());
    ASSERT_TRUE(through);
    upstream[0] = *through;
    time.advance(250s);
    through = relayedThrough(silent, young, first.port());
    ASSERT_TRUE(through);
    upstream[1] = *through;
    first.stop();
    auto sent = first.client().handOver();
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->sessions, 2u);
    queue = sent->socket;
  }  // the first process's sockets close; the queue's copies live on
  Keeper next;
  auto options = keptBy(next);
  options.handedIn.sessions = queue;
  Relay second("127.0.0.1:0", silent.address(), options);
  {
    const std::lock_guard lock(next.mutex);
    EXPECT_EQ(next.releases, 1);
  }
  EXPECT_EQ(second.stats().sessions, 2u);
  // 301 s after `old` last talked it is gone; `young`, at 51 s, stays.
  time.advance(51s);
  ASSERT_TRUE(time.waitForSweep());
  EXPECT_EQ(second.stats().sessions, 1u);
  const auto through = relayedThrough(silent, young, second.port());
  ASSERT_TRUE(through);
  EXPECT_EQ(*through, upstream[1]);
  EXPECT_EQ(second.stats().created, 0u);
}

// A listening socket an earlier process left, with a datagram it queued:
// the relay listens beside it on its port, relays the datagram, its
// session stamped with the time it was read, and the keeper lets go of
// what was handed in and keeps the relay's own sockets.
TEST_F(HandOver, WhatAStoredListeningSocketHeldIsRelayedFromASocketOfItsOwn) {
  const int stored = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stored, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  ASSERT_EQ(::bind(stored, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::getsockname(stored, reinterpret_cast<sockaddr*>(&at), &length), 0);
  const uint16_t port = ntohs(at.sin_port);
  Udp client(AF_INET);
  client.sendTo("queued", "127.0.0.1", port);
  auto options = keptBy(keeper);
  options.threads = 2;
  options.handedIn.listeners.push_back({stored, 0});
  // A target that does not answer, whose reply would make the session
  // young again.
  Udp silent(AF_INET);
  Relay relay("127.0.0.1:0", silent.address(), options);
  EXPECT_EQ(relay.port(), port);
  const auto r = silent.receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "queued");
  // Its session is as young as the datagram, not as old as the clock.
  time.advance(10s);
  ASSERT_TRUE(time.waitForSweep());
  EXPECT_EQ(relay.stats().sessions, 1u);
  const std::lock_guard lock(keeper.mutex);
  EXPECT_EQ(keeper.releases, 1);
  EXPECT_EQ(keeper.kept, (std::vector<unsigned>{0, 1}));
}

// Sessions handed in for a loop whose thread then cannot be had: the loops
// that serve take them before any of them runs, and every client is served
// through the socket its session had, with no new session made.
TEST(TakeBack, TheSessionsOfALoopWithoutAThreadAreServedByTheOthers) {
  constexpr unsigned loops = 3;
  Udp target(AF_INET);  // answered by hand
  std::vector<Udp> clients, upstreams;
  std::vector<udpproxy::SessionRecord> records;
  std::vector<int> sockets;
  udpproxy::Options options;
  options.threads = loops;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  for (unsigned i = 0; i < 2 * loops; ++i) {
    clients.emplace_back(AF_INET);
    upstreams.emplace_back(AF_INET);
    upstreams.back().connectTo("127.0.0.1", target.port());
    udpproxy::SessionRecord& r = records.emplace_back();
    r.loop = i % loops;
    r.client.in4.sin_family = AF_INET;
    r.client.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    r.client.in4.sin_port = htons(clients.back().port());
    r.clientLength = sizeof(sockaddr_in);
    r.lastActive = (now.tv_sec - 10) * 1'000'000'000LL;
    sockets.push_back(upstreams.back().fd());
  }
  auto sent = udpproxy::sendSessions(records, sockets);
  ASSERT_TRUE(sent);
  options.handedIn.sessions = sent->socket;
  // Loop 1's thread starts; loop 2's, the last, cannot.
  auto starts = std::make_shared<std::atomic<unsigned>>(0);
  options.startThread = [starts](std::thread& thread, std::function<void()> run) {
    if (++*starts == loops - 1) return false;
    return udpproxy::startSystemThread(thread, std::move(run));
  };
  Relay relay("127.0.0.1:0", target.address(), options);
  EXPECT_EQ(starts->load(), loops - 1);
  EXPECT_EQ(relay.stats().sessions, clients.size());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto through = relayedThrough(target, clients[i], relay.port());
    ASSERT_TRUE(through) << "client " << i;
    EXPECT_EQ(*through, upstreams[i].port()) << "client " << i;
  }
  const auto s = relay.stats();
  EXPECT_EQ(s.created, 0u);
  EXPECT_EQ(s.sessions, clients.size());
}

// A stream socket whose peer has gone, stored under the sessions' name,
// reads nothing for ever: the start takes nothing back from it, says why
// in one line, and serves.
TEST_F(HandOver, AStreamSocketInTheSessionsPlaceIsToldAndTheRelayServes) {
  CapturedStderr err;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[0]);
  auto options = keptBy(keeper);
  options.handedIn.sessions = pair[1];
  Relay relay("127.0.0.1:0", target.address(), options);
  EXPECT_EQ(relay.stats().sessions, 0u);
  Udp client(AF_INET);
  ASSERT_TRUE(roundTrip(client, relay.port()));
  EXPECT_TRUE(err.waitFor("took back 0 sessions, closed 0 sockets"));
  ASSERT_TRUE(udpproxy::flushLog(10s));
  const std::string told =
      "taking back sessions: the stored descriptor is not an AF_UNIX datagram socket; starting without them";
  std::size_t lines = 0;
  for (const auto& m : messages(err.text())) lines += m == told;
  EXPECT_EQ(lines, 1u) << err.text();
}

// A pipe among the sessions' sockets: the others are served, it is closed,
// and the start says so once.
TEST_F(HandOver, ADescriptorNotUdpAmongTheSessionsIsClosedAndTheOthersServed) {
  CapturedStderr err;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  Udp silent(AF_INET);
  std::vector<Udp> clients, upstreams;
  std::vector<udpproxy::SessionRecord> records;
  std::vector<int> sockets;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  for (unsigned i = 0; i < 3; ++i) {
    clients.emplace_back(AF_INET);
    upstreams.emplace_back(AF_INET);
    upstreams.back().connectTo("127.0.0.1", silent.port());
    udpproxy::SessionRecord& r = records.emplace_back();
    r.client.in4.sin_family = AF_INET;
    r.client.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    r.client.in4.sin_port = htons(clients.back().port());
    r.clientLength = sizeof(sockaddr_in);
    r.lastActive = (now.tv_sec - 10) * 1'000'000'000LL;
    sockets.push_back(i == 1 ? p[0] : upstreams.back().fd());
  }
  auto sent = udpproxy::sendSessions(records, sockets);
  ASSERT_TRUE(sent);
  ::close(p[0]);
  ::close(p[1]);
  udpproxy::Options options;  // on the system's clock, as the records
  options.handedIn.sessions = sent->socket;
  Relay relay("127.0.0.1:0", silent.address(), options);
  EXPECT_EQ(relay.stats().sessions, 2u);
  for (const std::size_t i : {std::size_t{0}, std::size_t{2}}) {
    const auto through = relayedThrough(silent, clients[i], relay.port());
    ASSERT_TRUE(through) << i;
    EXPECT_EQ(*through, upstreams[i].port()) << i;
  }
  EXPECT_EQ(relay.stats().created, 0u);
  EXPECT_TRUE(err.waitFor("took back 2 sessions, closed 1 sockets"));
  ASSERT_TRUE(udpproxy::flushLog(10s));
  const std::string told =
      "taking back sessions: a session's descriptor that is not a UDP socket; starting with the other 2";
  std::size_t lines = 0;
  for (const auto& m : messages(err.text())) lines += m == told;
  EXPECT_EQ(lines, 1u) << err.text();
}

}  // namespace
