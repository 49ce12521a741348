// SPDX-License-Identifier: Apache-2.0
// What a relay leaves in its service's store for the next process: its
// listening sockets at start, and at a restart its sessions, but never one
// that is idle past the limit, nor one pruned since it was handed over; and
// what it takes back when one of its loops cannot run.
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
#include <variant>
#include <vector>

#include "relay.h"
#include "storenames.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// What the relay asked the store to keep and to forget.
struct Store {
  std::mutex mutex;
  std::vector<std::string> kept, forgotten;

  void attach(udpproxy::Options& o) {
    o.keep = [this](int, const std::string& name) {
      const std::lock_guard lock(mutex);
      kept.push_back(name);
    };
    o.forget = [this](const std::string& name) {
      const std::lock_guard lock(mutex);
      forgotten.push_back(name);
    };
  }
  // The clients' ports of the sessions kept, in order.
  std::vector<uint16_t> sessionPorts() {
    const std::lock_guard lock(mutex);
    std::vector<uint16_t> ports;
    for (const auto& name : kept) {
      const auto parsed = udpproxy::parseStoreName(name);
      if (const auto* s = std::get_if<udpproxy::SessionName>(&parsed)) ports.push_back(ntohs(s->client.in4.sin_port));
    }
    return ports;
  }
};

// A target, and relays on a clock the test moves whose stores are the
// test's.
class HandOver : public ::testing::Test {
 protected:
  udpproxy::Options storedIn(Store& s) {
    auto o = time.options();
    s.attach(o);
    return o;
  }
  FakeTime time;
  EchoTarget target{AF_INET};
  Store store;
};

TEST_F(HandOver, ListenersAtStartThenSessionsNotYetIdleMostRecentFirst) {
  auto options = storedIn(store);
  options.threads = 2;
  options.sweepInterval = 1h;  // no sweep: the hand-over alone leaves the idle out
  Relay relay("127.0.0.1:0", target.address(), options);
  {
    const std::lock_guard lock(store.mutex);
    EXPECT_EQ(store.kept, (std::vector<std::string>{"l0", "l1"}));
    EXPECT_TRUE(store.forgotten.empty());
  }
  Udp quiet(AF_INET), older(AF_INET), recent(AF_INET);
  ASSERT_TRUE(roundTrip(quiet, relay.port()));
  time.advance(200s);
  ASSERT_TRUE(roundTrip(older, relay.port()));
  time.advance(10s);
  ASSERT_TRUE(roundTrip(recent, relay.port()));
  // `quiet` is past the limit, and its sweep has not come yet.
  time.advance(95s);
  relay.client().handOver(100, 128 * 1024);
  EXPECT_EQ(store.sessionPorts(), (std::vector<uint16_t>{recent.port(), older.port()}));
}

TEST_F(HandOver, OnlyAsManyAsAllowed) {
  Relay relay("127.0.0.1:0", target.address(), storedIn(store));
  std::vector<Udp> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(AF_INET);
    ASSERT_TRUE(roundTrip(clients.back(), relay.port()));
    time.advance(1s);
  }
  relay.client().handOver(2, 128 * 1024);
  EXPECT_EQ(store.sessionPorts(), (std::vector<uint16_t>{clients[2].port(), clients[1].port()}));
  // And no more than the names' room: the listening socket's name and one
  // session's (15 to 17 bytes for an IPv4 client), each with a separator.
  Store small;
  auto other = storedIn(small);
  other.threads = 1;
  Relay second("127.0.0.1:0", target.address(), other);
  for (auto& c : clients) ASSERT_TRUE(roundTrip(c, second.port()));
  second.client().handOver(100, 3 + 18);
  EXPECT_EQ(small.sessionPorts().size(), 1u);
}

TEST_F(HandOver, ASessionPrunedAfterItWasHandedOverIsForgotten) {
  Relay relay("127.0.0.1:0", target.address(), storedIn(store));
  Udp gone(AF_INET), stays(AF_INET), late(AF_INET);
  ASSERT_TRUE(roundTrip(gone, relay.port()));
  time.advance(100s);
  ASSERT_TRUE(roundTrip(stays, relay.port()));
  relay.client().handOver(100, 128 * 1024);
  ASSERT_EQ(store.sessionPorts().size(), 2u);
  std::string goneName;
  {
    const std::lock_guard lock(store.mutex);
    goneName = store.kept.back();  // the less recent, handed over last
  }
  // `gone` passes the limit and is pruned; `late` comes meanwhile.
  time.advance(250s);
  ASSERT_TRUE(time.waitForSweep());
  ASSERT_TRUE(roundTrip(late, relay.port()));
  relay.stop();
  relay.client().handOverLast(100, 128 * 1024);
  {
    const std::lock_guard lock(store.mutex);
    EXPECT_EQ(store.forgotten, std::vector<std::string>{goneName});
  }
  EXPECT_EQ(store.sessionPorts(), (std::vector<uint16_t>{stays.port(), gone.port(), late.port()}));
}

// A listening socket an earlier process left, with a datagram it queued:
// the relay listens beside it on its port, relays the datagram, its
// session stamped with the time it was read, and the store keeps the
// relay's own sockets in its place.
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
  auto options = storedIn(store);
  options.threads = 2;
  options.inherited.push_back({stored, udpproxy::listenerName(0)});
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
  const std::lock_guard lock(store.mutex);
  EXPECT_EQ(store.forgotten, std::vector<std::string>{udpproxy::listenerName(0)});
  EXPECT_EQ(store.kept, (std::vector<std::string>{"l0", "l1"}));
}

// Sessions handed in for a loop whose thread then cannot be had: the loops
// that serve take them before any of them runs, and every client is served
// through the socket its session had, with no new session made.
TEST(TakeBack, TheSessionsOfALoopWithoutAThreadAreServedByTheOthers) {
  constexpr unsigned loops = 3;
  Udp target(AF_INET);  // answered by hand
  std::vector<Udp> clients, upstreams;
  udpproxy::Options options;
  options.threads = loops;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  for (unsigned i = 0; i < 2 * loops; ++i) {
    clients.emplace_back(AF_INET);
    upstreams.emplace_back(AF_INET);
    upstreams.back().connectTo("127.0.0.1", target.port());
    udpproxy::SessionName n;
    n.loop = i % loops;
    n.client.in4.sin_family = AF_INET;
    n.client.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    n.client.in4.sin_port = htons(clients.back().port());
    n.clientLength = sizeof(sockaddr_in);
    n.quietSince = static_cast<uint32_t>(now.tv_sec - 10);
    const int fd = ::dup(upstreams.back().fd());
    ASSERT_GE(fd, 0);
    options.inherited.push_back({fd, udpproxy::sessionName(n)});
  }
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

}  // namespace
