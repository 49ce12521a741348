// SPDX-License-Identifier: Apache-2.0
// TARNWICK_CLIENT_ADDRESS=proxy-v2 on real sockets: every datagram to the
// target after its header, exact, whether it goes alone, in a segmented run,
// cut, empty, after waiting for room or to a wildcard listen; replies as
// they came.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "faults.h"
#include "log.h"
#include "proxyheader.h"
#include "relay.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

udpproxy::Options told(udpproxy::Options o = {}) {
  o.clientAddress = udpproxy::ClientAddress::proxyV2;
  return o;
}

// Each of `payloads` sent by `client` to `ip`, at the relay's port, comes
// to `target` after the header of `client` to that address, and the
// target's reply to each comes back to the client as it was sent.
void expectEachTold(const Udp& client, const std::string& ip, uint16_t port, const Udp& target,
                    const std::vector<std::string>& payloads) {
  const std::string header = proxyHeaderOf(localOf(client), sockaddrOf(ip, port));
  for (const auto& payload : payloads) {
    SCOPED_TRACE("to " + ip + ", " + std::to_string(payload.size()) + " bytes");
    client.sendTo(payload, ip, port);
    auto got = target.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, header + payload);
    target.sendTo("re " + payload, got->from);
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, "re " + payload);
  }
}

class ProxyV2 : public ::testing::TestWithParam<int> {};

TEST_P(ProxyV2, EveryDatagramOfASessionBeginsWithItsHeader) {
  const int family = GetParam();
  Udp target(family), client(family);
  Relay relay(hostPort(family, 0), target.address(), told());
  expectEachTold(client, loopback(family), relay.port(), target, {"first", "", "third", std::string(700, 'x')});
  const auto s = relay.statsOnce([](const auto& s) { return s.in == 4 && s.out == 4; });
  // The clients' bytes alone are counted, not the headers.
  EXPECT_EQ(s.inBytes, 5u + 0u + 5u + 700u);
  EXPECT_EQ(s.sessions, 1u);
}

TEST_P(ProxyV2, ADatagramCutTo2048BytesKeepsItsHeaderBesides) {
  const int family = GetParam();
  Udp target(family), client(family);
  Relay relay(hostPort(family, 0), target.address(), told());
  std::string long_(3000, 'a');
  for (std::size_t i = 0; i < long_.size(); ++i) long_[i] = static_cast<char>('a' + i % 26);
  client.sendTo(long_, loopback(family), relay.port());
  auto got = target.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data,
            proxyHeaderOf(localOf(client), sockaddrOf(loopback(family), relay.port())) + long_.substr(0, 2048));
  EXPECT_EQ(relay.statsOnce([](const auto& s) { return s.inCut == 1; }).inCut, 1u);
}

// Sent without waiting, they are read together and go as one segmented
// send: each still comes as a datagram of its own, after its own header.
TEST_P(ProxyV2, DatagramsBackToBackEachComeAfterTheirHeader) {
  const int family = GetParam();
  Udp target(family), client(family);
  const int big = 4 << 20;
  ::setsockopt(target.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  Relay relay(hostPort(family, 0), target.address(), told());
  const std::string header = proxyHeaderOf(localOf(client), sockaddrOf(loopback(family), relay.port()));
  expectEachTold(client, loopback(family), relay.port(), target, {"open"});
  constexpr int sent = 40;
  std::vector<std::string> payloads;
  for (int i = 0; i < sent; ++i) payloads.push_back(std::to_string(1000 + i) + std::string(96, 'p'));
  payloads.back() = "short";
  for (const auto& p : payloads) client.sendTo(p, loopback(family), relay.port());
  for (int i = 0; i < sent; ++i) {
    auto got = target.receive();
    ASSERT_TRUE(got) << "datagram " << i;
    EXPECT_EQ(got->data, header + payloads[i]);
  }
  const auto s = relay.statsOnce([](const auto& s) { return s.in == sent + 1; });
  EXPECT_EQ(s.in, static_cast<uint64_t>(sent + 1));
  EXPECT_EQ(s.inDropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Family, ProxyV2, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "Ipv4" : "Ipv6"; });

// On a wildcard listen each header names the address its datagram went to,
// which one client may change from datagram to datagram.
class ProxyV2Wildcard : public ::testing::TestWithParam<std::string> {};

TEST_P(ProxyV2Wildcard, TheDestinationIsWhereEachDatagramWent) {
  Udp target(AF_INET), client(AF_INET, "127.0.0.9");
  Relay relay(GetParam(), target.address(), told());
  for (const std::string ip : {"127.0.0.1", "127.0.0.2", "127.0.0.1"}) {
    SCOPED_TRACE(ip);
    client.connectTo(ip, relay.port());  // replies are then taken from there alone
    expectEachTold(client, ip, relay.port(), target, {"to " + ip, ""});
  }
  EXPECT_EQ(relay.stats().sessions, 1u);
}

INSTANTIATE_TEST_SUITE_P(Listen, ProxyV2Wildcard, ::testing::Values(":0", "0.0.0.0:0", "[::]:0"));

TEST(ProxyV2Wildcard, AnIpv6ClientOfAWildcardListenIsToldAsIpv6) {
  Udp target(AF_INET6), client(AF_INET6);
  Relay relay("[::]:0", target.address(), told());
  expectEachTold(client, "::1", relay.port(), target, {"six", ""});
}

// A datagram that finds the target's socket full waits for room with its
// header, and goes with it.
TEST(ProxyV2Faults, ADatagramThatWaitsForRoomKeepsItsHeader) {
  faults::Reset reset;
  Udp target(AF_INET), client(AF_INET);
  udpproxy::Options options;
  options.threads = 1;
  options.sys = &faults::calls();
  Relay relay("127.0.0.1:0", target.address(), told(options));
  const std::string header = proxyHeaderOf(localOf(client), sockaddrOf("127.0.0.1", relay.port()));
  faults::fail(faults::sendmsgCall, EAGAIN);
  client.sendTo("waits", "127.0.0.1", relay.port());
  auto got = target.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, header + "waits");
  // One behind it, after the room came back, has its own.
  client.sendTo("after", "127.0.0.1", relay.port());
  got = target.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, header + "after");
  const auto s = relay.statsOnce([](const auto& s) { return s.in == 2; });
  EXPECT_EQ(s.in, 2u);
  EXPECT_EQ(s.inDropped, 0u);
  EXPECT_GE(faults::made(faults::sendmsgCall), 2);
}

// The kernel cannot write the header: asked for both, the relay leaves every
// session to the sockets, says so once, and each datagram has its header.
TEST(ProxyV2Offload, IsNotStartedAndTheLogSaysSo) {
  CapturedStderr err;
  Udp target(AF_INET), client(AF_INET);
  udpproxy::Options options;
  options.offload = true;
  Relay relay("127.0.0.1:0", target.address(), told(options));
  expectEachTold(client, "127.0.0.1", relay.port(), target, {"one", "two"});
  EXPECT_TRUE(err.waitFor(
      "offload off, relaying by sockets alone: TARNWICK_CLIENT_ADDRESS puts a header before each datagram"));
  ASSERT_TRUE(udpproxy::flushLog(10s));
  EXPECT_EQ(err.text().find("offload on"), std::string::npos) << err.text();
  EXPECT_EQ(relay.stats().kernelDeclined, 0u);
}

// Without the setting the target gets the client's bytes alone.
TEST(ProxyV2Unset, DatagramsGoAsTheyCame) {
  Udp target(AF_INET), client(AF_INET);
  Relay relay("127.0.0.1:0", target.address());
  client.sendTo("bare", "127.0.0.1", relay.port());
  auto got = target.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "bare");
}

}  // namespace
