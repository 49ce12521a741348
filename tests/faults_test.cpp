// SPDX-License-Identifier: Apache-2.0
// The relay when its sockets fail in ways that loopback never does: full,
// broken, out of memory or of descriptors. Each fault costs the datagrams it
// hits, is counted (and logged, where a failure is), and the relay goes on.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include "faults.h"
#include "log.h"
#include "relay.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// One relay thread, so that the order of its system calls follows the
// test's datagrams.
class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    const int big = 4 << 20;
    ::setsockopt(target.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    udpproxy::Options options;
    options.threads = 1;
    options.sys = &faults::calls();
    options.tellInterval = 100ms;
    relay = std::make_unique<Relay>("127.0.0.1:0", target.address(), options);
  }
  void send(const std::string& text) const { client.sendTo(text, "127.0.0.1", relay->port()); }
  // A first datagram, so that the client has its session.
  Received open() {
    send("open");
    auto got = target.receive();
    EXPECT_TRUE(got);
    return got.value_or(Received{});
  }
  // Waits, within bounds, until a figure stops moving for 100 ms.
  template <typename Figure>
  static void settled(Figure figure) {
    auto last = figure();
    for (int quiet = 0, i = 0; quiet < 10 && i < 500; ++i) {
      std::this_thread::sleep_for(10ms);
      const auto now = figure();
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
  }
  std::vector<std::string> receiveAll(const Udp& at, std::size_t most) const {
    std::vector<std::string> got;
    while (got.size() < most)
      if (auto r = at.receive(500ms)) {
        got.push_back(r->data);
      } else {
        break;
      }
    return got;
  }

  faults::Reset reset;
  CapturedStderr err;
  Udp target{AF_INET};
  Udp client{AF_INET};
  std::unique_ptr<Relay> relay;
};

TEST_F(Faults, DatagramThatFindsTheUpstreamFullWaitsForRoom) {
  faults::fail(faults::sendmsgCall, EAGAIN);
  send("waits");
  auto got = target.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "waits");
  const auto s = relay->statsOnce([](const auto& s) { return s.in == 1; });
  EXPECT_EQ(s.in, 1u);
  EXPECT_EQ(s.inDropped, 0u);
}

// What waits for a full socket is bounded: beyond the bound datagrams are
// dropped and counted, and once there is room the rest go, in order.
TEST_F(Faults, WhatWaitsForAFullUpstreamIsBounded) {
  open();
  faults::fail(faults::sendmsgCall, EAGAIN, 0, -1);
  constexpr int sent = 300, waiting = 256;
  for (int i = 0; i < sent; ++i) send(std::to_string(1000 + i));
  for (int i = 0; i < 200 && relay->stats().inDropped < sent - waiting; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(relay->stats().inDropped, static_cast<uint64_t>(sent - waiting));
  EXPECT_FALSE(target.receive(50ms));

  faults::reset();
  send("after");
  const auto got = receiveAll(target, waiting + 1);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(waiting + 1));
  for (int i = 0; i < waiting; ++i) EXPECT_EQ(got[i], std::to_string(1000 + i));
  EXPECT_EQ(got.back(), "after");
  const auto s = relay->statsOnce([](const auto& s) { return s.in == 1 + waiting + 1; });
  EXPECT_EQ(s.in, static_cast<uint64_t>(1 + waiting + 1));
  EXPECT_EQ(s.inDropped, static_cast<uint64_t>(sent - waiting));
}

TEST_F(Faults, FailedSendToTheTargetIsLoggedAndTheSessionStays) {
  const auto first = open();
  faults::fail(faults::sendmsgCall, EIO);
  // One after the other, so that each is a send of its own.
  send("lost");
  relay->statsOnce([](const auto& s) { return s.inDropped == 1; });
  send("goes on");
  auto got = target.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "goes on");
  EXPECT_EQ(got->port(), first.port());
  EXPECT_TRUE(err.waitFor("->" + target.address() + ": Input/output error"));
  ASSERT_TRUE(udpproxy::flushLog(10s));
  for (const auto& m : messages(err.text())) EXPECT_TRUE(m.starts_with("write udp 127.0.0.1:")) << m;
  const auto s = relay->statsOnce([](const auto& s) { return s.in == 2; });
  EXPECT_EQ(s.in, 2u);
  EXPECT_EQ(s.inDropped, 1u);
}

// A batch of replies that fails at one message loses that one only: those
// before it went, those after it go.
TEST_F(Faults, ReplyThatCannotBeSentIsDroppedQuietlyAndTheRestGo) {
  const auto session = open();
  faults::failMessage(1, EIO);
  // Sizes that no segmented send joins: three messages.
  for (const std::string reply : {"a", "bb", "ccc"}) target.sendTo(reply, session.from);
  EXPECT_EQ(receiveAll(client, 3), (std::vector<std::string>{"a", "ccc"}));
  const auto s = relay->statsOnce([](const auto& s) { return s.out == 2 && s.outDropped == 1; });
  EXPECT_EQ(s.out, 2u);
  EXPECT_EQ(s.outDropped, 1u);
  ASSERT_TRUE(udpproxy::flushLog(10s));
  EXPECT_EQ(messages(err.text()), std::vector<std::string>{});
}

TEST_F(Faults, ReplyThatFindsTheListeningSocketFullWaitsForRoom) {
  const auto session = open();
  faults::fail(faults::sendmmsgCall, EAGAIN);
  target.sendTo("waits", session.from);
  auto got = client.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "waits");
  EXPECT_EQ(relay->statsOnce([](const auto& s) { return s.out == 1; }).out, 1u);
}

// A new client whose upstream socket cannot be had loses that datagram, with
// one line; its next datagram tries again.
struct DialCase {
  const char* name;
  faults::Call call;
  int error;
  std::string reason;
  friend void PrintTo(const DialCase& c, std::ostream* os) { *os << c.name; }
};

class DialFaults : public Faults, public ::testing::WithParamInterface<DialCase> {};

TEST_P(DialFaults, CostTheDatagramAndOneLine) {
  const auto& c = GetParam();
  faults::fail(c.call, c.error);
  send("lost");
  send("goes");
  auto got = target.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "goes");
  const std::string line = "dial udp " + target.address() + ": " + c.reason;
  EXPECT_TRUE(err.waitFor(line));
  ASSERT_TRUE(udpproxy::flushLog(10s));
  EXPECT_EQ(messages(err.text()), std::vector<std::string>{line});
  const auto s = relay->statsOnce([](const auto& s) { return s.in == 1; });
  EXPECT_EQ(s.dialFailed, 1u);
  EXPECT_EQ(s.inDropped, 1u);
  EXPECT_EQ(s.in, 1u);
  EXPECT_EQ(s.sessions, 1u);
  EXPECT_EQ(s.endedEarly, 0u);  // there was none to end
}

INSTANTIATE_TEST_SUITE_P(Calls, DialFaults,
                         ::testing::Values(DialCase{"NoDescriptors", faults::socketCall, EMFILE, "Too many open files"},
                                           DialCase{"NoMemory", faults::socketCall, ENOMEM, "Cannot allocate memory"},
                                           DialCase{"ConnectFails", faults::connectCall, EINVAL, "Invalid argument"}),
                         [](const auto& info) { return info.param.name; });

// A new client that finds no local port or no descriptor left is served at
// once where a session can be ended for it: one that proved nothing before
// an established one, an established one only once it has gone quiet, the
// longest idle first; else it is refused as a failed dial. What ended is
// told in one line a while later. On a clock the test moves, so that
// "seconds later" and "quiet" are exact.
struct ShortageCase {
  const char* name;
  faults::Call call;
  int error;
  std::string why;
  std::string reason;  // of the failed dial
  friend void PrintTo(const ShortageCase& c, std::ostream* os) { *os << c.name; }
};

class Shortages : public Faults, public ::testing::WithParamInterface<ShortageCase> {
 protected:
  void SetUp() override {
    const int big = 4 << 20;
    ::setsockopt(target.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    udpproxy::Options options = time.options();
    options.threads = 1;
    options.sys = &faults::calls();
    options.tellInterval = 100ms;
    relay = std::make_unique<Relay>("127.0.0.1:0", target.address(), options);
  }
  // Sends `text` from `c` and returns the port the target saw it from, or
  // 0 when it did not come.
  uint16_t through(const Udp& c, const std::string& text) const {
    c.sendTo(text, "127.0.0.1", relay->port());
    auto got = target.receive();
    return got && got->data == text ? got->port() : 0;
  }
  // The same, answered by the target, the answer back at `c`.
  uint16_t exchange(const Udp& c, const std::string& text) const {
    c.sendTo(text, "127.0.0.1", relay->port());
    auto got = target.receive();
    if (!got || got->data != text) return 0;
    target.sendTo(text, got->from);
    auto back = c.receive();
    return back && back->data == text ? got->port() : 0;
  }
  // Both ways, and again seconds later: established.
  uint16_t establish(const Udp& c) {
    const uint16_t port = exchange(c, "hello");
    time.advance(3s);
    return exchange(c, "again") == port ? port : 0;
  }

  FakeTime time;
};

TEST_P(Shortages, EndTheLongestIdleUnprovenSessionForANewClient) {
  const auto& c = GetParam();
  Udp regular(AF_INET), quiet(AF_INET), recent(AF_INET), fresh(AF_INET);
  const uint16_t regularPort = establish(regular);
  ASSERT_NE(regularPort, 0);
  // One exchange each, and several datagrams within a second from one
  // source: none proves anything.
  ASSERT_NE(exchange(quiet, "q"), 0);
  time.advance(1s);
  const uint16_t recentPort = exchange(recent, "r");
  ASSERT_NE(recentPort, 0);
  ASSERT_EQ(exchange(recent, "r2"), recentPort);
  time.advance(1s);
  faults::fail(c.call, c.error);
  EXPECT_NE(through(fresh, "new"), 0) << "not served on its first datagram";
  auto s = relay->stats();
  EXPECT_EQ(s.endedEarly, 1u);
  EXPECT_EQ(s.dialFailed, 0u);
  EXPECT_EQ(s.sessions, 3u);
  // The quiet one's next datagram opens a new session; the others keep
  // theirs, and their ports at the target: the established one though it
  // was as idle as the quiet one.
  EXPECT_NE(through(quiet, "again"), 0);
  EXPECT_EQ(through(regular, "c"), regularPort);
  EXPECT_EQ(through(recent, "s"), recentPort);
  s = relay->stats();
  EXPECT_EQ(s.created, 5u);
  EXPECT_EQ(s.endedEarly, 1u);
  EXPECT_EQ(s.pruned + s.inDropped + s.dialFailed, 0u) << udpproxy::statsLine(s);
  const std::string line = "ended 1 sessions early to make room for new clients: " + c.why;
  EXPECT_TRUE(err.waitFor(line));
  ASSERT_TRUE(udpproxy::flushLog(10s));
  EXPECT_EQ(messages(err.text()), std::vector<std::string>{line});
}

// Every session established and active: the newcomer is refused, and
// nobody loses a port for it. Once one has been quiet for a minute, it is
// the one that ends.
TEST_P(Shortages, RefuseTheNewClientWhileEveryEstablishedSessionIsActive) {
  const auto& c = GetParam();
  Udp older(AF_INET), newer(AF_INET), fresh(AF_INET);
  const uint16_t olderPort = establish(older);
  ASSERT_NE(olderPort, 0);
  const uint16_t newerPort = establish(newer);
  ASSERT_NE(newerPort, 0);
  faults::fail(c.call, c.error);
  fresh.sendTo("refused", "127.0.0.1", relay->port());
  const std::string refusal = "dial udp " + target.address() + ": " + c.reason;
  EXPECT_TRUE(err.waitFor(refusal));
  auto s = relay->statsOnce([](const auto& s) { return s.dialFailed == 1; });
  EXPECT_EQ(s.endedEarly, 0u);
  EXPECT_EQ(s.dialFailed, 1u);
  EXPECT_EQ(s.inDropped, 1u);
  EXPECT_EQ(through(older, "kept"), olderPort);
  EXPECT_EQ(through(newer, "kept"), newerPort);

  // The older goes quiet; the newer talks on.
  time.advance(50s);
  EXPECT_EQ(exchange(newer, "on"), newerPort);
  time.advance(20s);
  faults::fail(c.call, c.error);
  EXPECT_NE(through(fresh, "served"), 0);
  EXPECT_EQ(through(newer, "c"), newerPort);
  s = relay->stats();
  EXPECT_EQ(s.endedEarly, 1u);
  EXPECT_EQ(s.created, 3u);
  // The older one's next datagram makes a session: its own was the one
  // ended.
  EXPECT_NE(through(older, "c"), 0);
  EXPECT_EQ(relay->stats().created, 4u) << "the quiet one's session was not the one ended";
}

INSTANTIATE_TEST_SUITE_P(Calls, Shortages,
                         ::testing::Values(ShortageCase{"NoLocalPort", faults::connectCall, EAGAIN,
                                                        "no local port left", "Resource temporarily unavailable"},
                                           ShortageCase{"NoDescriptor", faults::socketCall, EMFILE,
                                                        "no descriptor left", "Too many open files"}),
                         [](const auto& info) { return info.param.name; });

// A failed read is one line, and the reader reads on.
TEST_F(Faults, FailedReadOnTheListeningSocketIsLoggedAndReadingGoesOn) {
  faults::fail(faults::recvmmsgCall, EIO);
  send("read anyway");
  auto got = target.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "read anyway");
  EXPECT_TRUE(err.waitFor("read udp 127.0.0.1:" + std::to_string(relay->port()) + ": Input/output error"));
}

TEST_F(Faults, FailedReadOnAnUpstreamSocketIsLoggedAndReadingGoesOn) {
  const auto session = open();
  faults::fail(faults::recvmmsgCall, ENOMEM);
  target.sendTo("reply", session.from);
  auto got = client.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "reply");
  EXPECT_TRUE(err.waitFor("->" + target.address() + ": Cannot allocate memory"));
  ASSERT_TRUE(udpproxy::flushLog(10s));
  EXPECT_EQ(messages(err.text()).size(), 1u);
}

// A socket whose reads keep failing is read again after a pause, or when a
// datagram comes: it cannot spin its loop, nor fill the log faster than the
// pauses allow. Once it reads again, what waited in it is relayed.
TEST_F(Faults, ReadsThatKeepFailingDoNotSpinTheLoop) {
  const auto session = open();
  faults::fail(faults::recvmmsgCall, EIO, 0, -1);
  target.sendTo("waited", session.from);
  ASSERT_TRUE(err.waitFor("Input/output error"));
  const int before = faults::made(faults::recvmmsgCall);
  std::this_thread::sleep_for(300ms);
  // A loop that read again at once would make hundreds of thousands of
  // calls in this time; one that pauses makes two a pause.
  const int during = faults::made(faults::recvmmsgCall) - before;
  EXPECT_LT(during, 300) << "reads a failing socket without pause";
  EXPECT_GT(during, 0) << "never read the failing socket again";
  faults::reset();
  auto got = client.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "waited");
}

// What the system drops on the relay's sockets while they are full is
// counted: the upstream socket's drops as replies lost, the listening
// socket's as datagrams from clients lost. Here the relay's reads fail while
// a burst comes; once they work again, a read after a pause takes what the
// sockets kept, and the next datagram to arrive tells how many the system
// dropped meanwhile.
TEST_F(Faults, DropsOfAFullUpstreamSocketAreCounted) {
  const auto session = open();
  const int big = 16 << 20;
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  faults::fail(faults::recvmmsgCall, EIO, 0, -1);
  constexpr int burst = 3000;
  const std::string reply(1000, 'r');
  for (int i = 0; i < burst; ++i) target.sendTo(reply, session.from);
  target.sendTo("last", session.from);
  faults::reset();
  settled([this] { return relay->stats().out; });
  target.sendTo("later", session.from);
  const auto s = relay->statsOnce([](const auto& s) { return s.out + s.outDropped >= burst + 2; });
  EXPECT_EQ(s.out + s.outDropped, static_cast<uint64_t>(burst + 2));
  EXPECT_GT(s.outDropped, 0u) << "the socket held the whole burst: nothing to count";
}

TEST_F(Faults, DropsOfAFullListeningSocketAreCounted) {
  open();
  const int big = 32 << 20;
  ::setsockopt(target.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  faults::fail(faults::recvmmsgCall, EIO, 0, -1);
  constexpr int burst = 12000;
  const std::string request(2000, 'q');
  for (int i = 0; i < burst; ++i) send(request);
  send("last");
  faults::reset();
  settled([this] { return relay->stats().in; });
  send("later");
  const auto s = relay->statsOnce([](const auto& s) { return s.in + s.inDropped >= 1 + burst + 2; });
  EXPECT_EQ(s.in + s.inDropped, static_cast<uint64_t>(1 + burst + 2));
  EXPECT_GT(s.inDropped, 0u) << "the socket held the whole burst: nothing to count";
}

}  // namespace
