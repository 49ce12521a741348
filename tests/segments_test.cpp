// Several datagrams to one destination in one send: which ones may go
// together, and that every receiver still gets each one whole, on its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "conn.h"
#include "relay.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

std::string pattern(std::size_t n, std::size_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + seed * 7 + 1) & 0xff);
  return s;
}

std::vector<std::size_t> repeat(std::size_t size, std::size_t times) { return std::vector<std::size_t>(times, size); }

struct RunCase {
  const char* name;
  std::vector<std::size_t> sizes;
  std::size_t joined;  // how many from the front go in the first send
};

class SegmentRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(SegmentRunTest, TakesEqualSizesAndOneShorterLast) {
  const auto& c = GetParam();
  udpproxy::SegmentRun run(c.sizes.front());
  std::size_t i = 1;
  while (i < c.sizes.size() && run.add(c.sizes[i])) ++i;
  EXPECT_EQ(run.count(), c.joined);
  EXPECT_EQ(i, c.joined);
  EXPECT_EQ(run.segment(), c.sizes.front());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SegmentRunTest,
    ::testing::Values(RunCase{"Equal", {100, 100, 100}, 3}, RunCase{"ShorterEnds", {100, 100, 50, 100}, 3},
                      RunCase{"LongerStaysOut", {100, 150}, 1}, RunCase{"ZeroLengthAlone", {0, 0}, 1},
                      RunCase{"ZeroLengthNeverJoins", {100, 0}, 1}, RunCase{"AtMost64", repeat(10, 70), 64},
                      RunCase{"BytesBounded", repeat(2048, 40), 29}),
    [](const auto& info) { return info.param.name; });

class SegmentedSend : public ::testing::TestWithParam<int> {};

// A run sent at once arrives as the datagrams it was made of, byte for byte.
TEST_P(SegmentedSend, ReceiverGetsEachDatagramWhole) {
  const int family = GetParam();
  asio::io_context io(1);
  Udp receiver(family);
  Udp sender(family);
  sender.connectTo(loopback(family), receiver.port());
  udpproxy::UdpConn conn(io, ::dup(sender.fd()));
  ASSERT_FALSE(conn.adopt(family));

  for (const auto& sizes : {std::vector<std::size_t>{300, 300, 300, 120}, std::vector<std::size_t>{1, 1},
                            repeat(900, 64), std::vector<std::size_t>{1472, 1472, 1}}) {
    std::vector<std::string> sent;
    std::vector<iovec> iov;
    for (std::size_t i = 0; i < sizes.size(); ++i) sent.push_back(pattern(sizes[i], i));
    for (auto& s : sent) iov.push_back({s.data(), s.size()});
    ASSERT_EQ(conn.trySendRun(iov, sizes.front()), 0);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto got = receiver.receive();
      ASSERT_TRUE(got) << "datagram " << i << " of " << sent.size();
      EXPECT_EQ(got->data, sent[i]) << "datagram " << i << " of " << sent.size();
    }
    EXPECT_FALSE(receiver.receive(20ms));
  }
}

// Bursts through the relay in both directions, with sizes that make runs,
// cut them short and stay out of them: each datagram arrives whole, once.
TEST_P(SegmentedSend, BurstsCrossTheRelayWhole) {
  const int family = GetParam();
  Udp target(family);
  Relay relay(hostPort(family, 0), target.address());
  Udp client(family);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 48; ++i) sizes.push_back(i % 12 == 11 ? 40 : 200);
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
    upstream = got->from;
  }
  EXPECT_FALSE(target.receive(20ms));

  for (const auto& s : sent) target.sendTo(s, upstream);
  std::vector<std::string> atClient;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto got = client.receive();
    ASSERT_TRUE(got) << "reply " << i;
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
  EXPECT_EQ(sorted(atTarget), sorted(sent));
  EXPECT_EQ(sorted(atClient), sorted(sent));
}

INSTANTIATE_TEST_SUITE_P(Families, SegmentedSend, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

}  // namespace
