// SPDX-License-Identifier: Apache-2.0
// Several datagrams to one destination in one send: which ones may go
// together, and that every receiver still gets each one whole, on its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "loop.h"
#include "relay.h"
#include "replies.h"
#include "segments.h"
#include "session.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// Makes `n` bytes that tell both their place and their datagram. 13 is odd, so 256 bytes in a row
// all differ and a shifted or cut datagram shows; `seed` moves the start, so seed 0 begins with 1
// and seed 1 with 8.
std::string pattern(std::size_t n, std::size_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + seed * 7 + 1) & 0xff);
  return s;
}

// The size comes first, the reverse of the vector's constructor: repeat(10, 70) is 70 datagrams of
// 10 bytes.
std::vector<std::size_t> repeat(std::size_t size, std::size_t times) { return std::vector<std::size_t>(times, size); }

struct RunCase {
  const char* name;
  std::vector<std::size_t> sizes;
  std::size_t joined;  // how many from the front go in the first send
};

class SegmentRunTest : public ::testing::TestWithParam<RunCase> {};

// The run is made with the first datagram already in it, so adding starts at index 1 and stops at
// the first refusal. For 100, 100, 50, 100 the 50 is taken and ends the run, the last 100 is
// refused, and `i` stays at 3.
TEST_P(SegmentRunTest, TakesEqualSizesAndOneShorterLast) {
  const auto& c = GetParam();
  udpproxy::SegmentRun run(c.sizes.front());
  std::size_t i = 1;
  while (i < c.sizes.size() && run.add(c.sizes[i])) ++i;
  // `i` counts what add accepted and count() what the run holds; a refused datagram must not show
  // in either.
  EXPECT_EQ(run.count(), c.joined);
  EXPECT_EQ(i, c.joined);
  // A shorter last datagram leaves the segment size at that of the first.
  EXPECT_EQ(run.segment(), c.sizes.front());
}

// The last two cases reach different bounds. 70 datagrams of 10 bytes are few bytes, so the count
// of 64 ends the run; of the 40 with 2048 bytes, 29 make 59392 and fit, while a 30th would make
// 61440 and is refused well before 64.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SegmentRunTest,
    ::testing::Values(RunCase{"Equal", {100, 100, 100}, 3}, RunCase{"ShorterEnds", {100, 100, 50, 100}, 3},
                      RunCase{"LongerStaysOut", {100, 150}, 1}, RunCase{"ZeroLengthAlone", {0, 0}, 1},
                      RunCase{"ZeroLengthNeverJoins", {100, 0}, 1}, RunCase{"AtMost64", repeat(10, 70), 64},
                      RunCase{"BytesBounded", repeat(2048, 40), 29}),
    [](const auto& info) { return info.param.name; });

// The parameter is the address family, AF_INET or AF_INET6.
class SegmentedSend : public ::testing::TestWithParam<int> {};

// A run sent at once arrives as the datagrams it was made of, byte for byte.
TEST_P(SegmentedSend, ReceiverGetsEachDatagramWhole) {
  const int family = GetParam();
  Udp receiver(family);
  Udp sender(family);
  // The sender is connected because the message below names no destination. `conn` then works on a
  // duplicate descriptor of that same socket.
  sender.connectTo(loopback(family), receiver.port());
  const udpproxy::UdpSocket conn(::dup(sender.fd()));

  // Each list is one valid run: equal sizes, with at most the last one shorter.
  for (const auto& sizes : {std::vector<std::size_t>{300, 300, 300, 120}, std::vector<std::size_t>{1, 1},
                            repeat(900, 64), std::vector<std::size_t>{1472, 1472, 1}}) {
    std::vector<std::string> sent;
    std::vector<iovec> iov;
    for (std::size_t i = 0; i < sizes.size(); ++i) sent.push_back(pattern(sizes[i], i));
    // The iovecs point into the strings, so they are made only once `sent` has stopped growing: a
    // reallocation would move the strings, and short ones keep their bytes inside the object
    // itself.
    for (auto& s : sent) iov.push_back({s.data(), s.size()});
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov.size();
    udpproxy::SendControl control;
    // The first size is where the joined bytes are cut: 300, 300, 300 and 120 leave as 1020 bytes
    // and are split at 300, 600 and 900, which leaves 120 for the last.
    control.attach(msg, sizes.front(), nullptr);
    ASSERT_EQ(conn.send(udpproxy::SysCalls::system(), msg), 0);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto got = receiver.receive();
      ASSERT_TRUE(got) << "datagram " << i << " of " << sent.size();
      EXPECT_EQ(got->data, sent[i]) << "datagram " << i << " of " << sent.size();
    }
    // Silence after the last one shows that nothing was split further or sent twice, and the next
    // list starts with an empty receiver.
    EXPECT_FALSE(receiver.receive(20ms));
  }
}

// Sends 54 datagrams from one client through a relay listening on `listen`, then has the target
// send the same ones back. It returns void because the ASSERT macros need that.
void burst(int family, const std::string& listen) {
  Udp target(family);
  Relay relay(listen, target.address());
  Udp client(family);
  std::vector<std::size_t> sizes;
  // Four groups of eleven datagrams of 200 bytes and one of 40, so a shorter one ends a run and a
  // longer one has to start the next.
  for (std::size_t i = 0; i < 48; ++i) sizes.push_back(i % 12 == 11 ? 40 : 200);
  // The two empty ones can join no run, and the 200 after three of 1000 closes the last one.
  for (std::size_t size : {0, 0, 1000, 1000, 1000, 200}) sizes.push_back(size);

  std::vector<std::string> sent;
  for (std::size_t i = 0; i < sizes.size(); ++i) sent.push_back(pattern(sizes[i], i));
  for (const auto& s : sent) client.sendTo(s, loopback(family), relay.port());
  std::vector<std::string> atTarget;
  sockaddr_storage upstream{};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto got = target.receive();
    ASSERT_TRUE(got) << "request " << i;
    atTarget.push_back(got->data);
    // The address the relay sends from on the client's behalf; replies sent there find their way
    // back to this client.
    upstream = got->from;
  }
  EXPECT_FALSE(target.receive(20ms));

  for (const auto& s : sent) target.sendTo(s, upstream);
  std::vector<std::string> atClient;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto got = client.receive();
    ASSERT_TRUE(got) << "reply " << i;
    // The client must see replies come from the port it sent to, not from the target's.
    EXPECT_EQ(got->port(), relay.port());
    atClient.push_back(got->data);
  }
  EXPECT_FALSE(client.receive(20ms));

  // Sends of one client may pass each other; what counts is that each
  // datagram comes through whole and exactly once.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // The seeds make every datagram but the two empty ones different, so equal sorted lists rule out
  // a loss made up for by a duplicate.
  EXPECT_EQ(sorted(atTarget), sorted(sent));
  EXPECT_EQ(sorted(atClient), sorted(sent));
}

// Bursts through the relay in both directions, with sizes that make runs,
// cut them short and stay out of them: each datagram arrives whole, once.
// IPv4 clients also cross a socket listening on both families.
TEST_P(SegmentedSend, BurstsCrossTheRelayWhole) {
  const int family = GetParam();
  for (const auto& listen : family == AF_INET ? std::vector<std::string>{hostPort(family, 0), ":0"}
                                              : std::vector<std::string>{hostPort(family, 0)}) {
    SCOPED_TRACE(listen);
    // A failed ASSERT inside returns from burst alone, so the next listening address is still
    // tried.
    burst(family, listen);
  }
}

// A socket that refuses segmented sends (here: one without UDP checksums, as
// a route through IPsec or a datagram over the MTU would) still delivers
// every datagram, one by one, in both directions.
class Refusal : public ::testing::TestWithParam<bool> {
 protected:
  // True is the socket that refuses; false is the control, where the same datagrams go out
  // segmented.
  bool refusing() const { return GetParam(); }
  // Sets the option on `fd` and hands the same descriptor back, so that it can wrap the call that
  // opens the socket. It uses EXPECT since ASSERT can't be used in a function that returns a
  // value.
  int socketFor(int fd) const {
    const int on = refusing() ? 1 : 0;
    EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    return fd;
  }
  // Copies each text into a buffer of its own. `size` is the text's length and not the allocated
  // one, which is a byte more.
  static std::vector<udpproxy::Datagram> datagrams(const std::vector<std::string>& texts) {
    std::vector<udpproxy::Datagram> out;
    for (const auto& t : texts) {
      auto d = udpproxy::Datagram::allocate(t.size() + 1);
      std::memcpy(d.data.get(), t.data(), t.size());
      d.size = t.size();
      out.push_back(std::move(d));
    }
    return out;
  }
  // Three of 100 bytes and one of 40 make a single run, so a socket that segments can take all
  // four in one send. Each call builds equal texts, which lets the tests compare with a new copy
  // after the buffers are handed over.
  static std::vector<std::string> texts() {
    return {pattern(100, 1), pattern(100, 2), pattern(100, 3), pattern(40, 4)};
  }
  // Unlike burst, this expects the datagrams in the order they were sent, so falling back to
  // single sends must keep it.
  static void expectAll(const Udp& receiver, const std::vector<std::string>& sent) {
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto got = receiver.receive();
      ASSERT_TRUE(got) << "datagram " << i;
      EXPECT_EQ(got->data, sent[i]) << "datagram " << i;
    }
    EXPECT_FALSE(receiver.receive(20ms));
  }
};

TEST_P(Refusal, DatagramsToTheTargetStillGo) {
  auto loop = udpproxy::Loop::make(udpproxy::SysCalls::system(), udpproxy::monotonicNow);
  ASSERT_TRUE(loop);
  Udp target(AF_INET), client(AF_INET);
  udpproxy::UdpSocket proxy(::dup(client.fd()));
  const auto to = udpproxy::resolveUdpAddr(target.address());
  ASSERT_TRUE(to);
  const int fd = socketFor(*udpproxy::openUdpSocket(udpproxy::SysCalls::system(), AF_INET));
  ASSERT_EQ(::connect(fd, to->sa(), to->length), 0);
  auto session = std::make_shared<udpproxy::Session>(**loop, fd, target.address(), to->sa(), to->length,
                                                     udpproxy::LocalAddr{}, udpproxy::ClientAddr{});

  auto bufs = datagrams(texts());
  session->proxyTo(bufs, **loop);
  expectAll(target, texts());
  EXPECT_EQ(session->segmenting(), !refusing());
  EXPECT_EQ((*loop)->counters.in.get(), texts().size());
}

TEST_P(Refusal, RepliesToTheClientStillGo) {
  auto loop = udpproxy::Loop::make(udpproxy::SysCalls::system(), udpproxy::monotonicNow);
  ASSERT_TRUE(loop);
  Udp client(AF_INET), target(AF_INET);
  udpproxy::UdpSocket proxy(socketFor(*udpproxy::openUdpSocket(udpproxy::SysCalls::system(), AF_INET)));
  (*loop)->replies = std::make_unique<udpproxy::ReplyBatch>(**loop, proxy);
  const auto caddr = udpproxy::resolveUdpAddr(client.address());
  const auto raddr = udpproxy::resolveUdpAddr(target.address());
  ASSERT_TRUE(caddr && raddr);
  udpproxy::Session session(**loop, *udpproxy::openUdpSocket(udpproxy::SysCalls::system(), AF_INET), target.address(),
                            caddr->sa(), caddr->length, udpproxy::LocalAddr{}, udpproxy::ClientAddr{});

  // A round's replies to one client go together at its end.
  for (auto& buf : datagrams(texts())) session.proxyFrom(std::move(buf));
  (*loop)->replies->flush();
  expectAll(client, texts());
  EXPECT_EQ((*loop)->replies->sender().segmenting(), !refusing());
  EXPECT_EQ((*loop)->counters.out.get(), texts().size());
}

// Runs both tests above with false and with true.
INSTANTIATE_TEST_SUITE_P(Sockets, Refusal, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Refusing" : "Segmenting"; });

// Both SegmentedSend tests run once for each family.
INSTANTIATE_TEST_SUITE_P(Families, SegmentedSend, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

}  // namespace
