// SPDX-License-Identifier: Apache-2.0
// Where replies leave from on a wildcard listen: the address the client's
// latest datagram went to, and for one sent to a broadcast or multicast
// address, the address of the interface it came in on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "netns.h"
#include "relay.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// A client that connects to each address in turn from one port, as a stub
// resolver does when told of another server, and sends through the relay.
// A connected socket takes only replies from the address it connected to.
void expectRepliesFollow(const Udp& client, uint16_t port, const std::vector<std::string>& ips) {
  for (std::size_t i = 0; i < ips.size(); ++i) {
    SCOPED_TRACE("to " + ips[i]);
    client.connectTo(ips[i], port);
    client.send("query " + std::to_string(i));
    auto reply = client.receive();
    ASSERT_TRUE(reply) << "no reply from " << ips[i];
    EXPECT_EQ(reply->data, "query " + std::to_string(i));
  }
}

class FollowIpv4 : public ::testing::TestWithParam<std::string> {};

TEST_P(FollowIpv4, RepliesLeaveFromWhereTheLatestDatagramWent) {
  EchoTarget target(AF_INET);
  Relay relay(GetParam(), target.address());
  Udp client(AF_INET, "127.0.0.9");
  expectRepliesFollow(client, relay.port(), {"127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.1"});
  EXPECT_EQ(relay.stats().sessions, 1u);
}

INSTANTIATE_TEST_SUITE_P(Listen, FollowIpv4, ::testing::Values(":0", "0.0.0.0:0", "[::]:0"));

class Namespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = netnsMissing(); !why.empty()) {
      if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") FAIL() << why;
      GTEST_SKIP() << why;
    }
  }
};

// An IPv6 host with two addresses: a client that turns from one to the other
// hears back from each.
TEST_F(Namespaces, Ipv6RepliesLeaveFromWhereTheLatestDatagramWent) {
  Netns host("follow6");
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(host.ip("addr add 2001:db8::2/128 dev lo nodad") && host.ip("addr add 2001:db8::3/128 dev lo nodad") &&
              host.ip("addr add 2001:db8::9/128 dev lo nodad"));
  InNetns in(host);
  ASSERT_TRUE(in.ok());
  for (const std::string listen : {":0", "[::]:0"}) {
    SCOPED_TRACE(listen);
    EchoTarget target(AF_INET6);
    Relay relay(listen, target.address());
    Udp client(AF_INET6, "2001:db8::9");
    expectRepliesFollow(client, relay.port(), {"2001:db8::2", "2001:db8::3", "2001:db8::2", "::1"});
  }
}

// A discovery query sent to a broadcast address, then queries to the relay's
// own address: each is answered, from the address of the interface, and the
// target sees each once, however many of the relay's sockets heard the
// broadcast.
void expectBroadcastThenUnicast(const Udp& client, const sockaddr_storage& broadcast, const std::string& unicast,
                                uint16_t port, const Relay& relay) {
  const int on = 1;
  ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
  client.sendTo("discover", broadcast);
  auto first = client.receive();
  ASSERT_TRUE(first) << "no reply to the broadcast";
  EXPECT_EQ(first->data, "discover");
  EXPECT_EQ(ipText(first->from), unicast);
  for (const std::string q : {"one", "two"}) {
    client.sendTo(q, unicast, port);
    auto reply = client.receive();
    ASSERT_TRUE(reply) << "no reply to " << q;
    EXPECT_EQ(reply->data, q);
    EXPECT_EQ(ipText(reply->from), unicast);
  }
  EXPECT_FALSE(client.receive(100ms)) << "a datagram was relayed more than once";
  const auto s = relay.statsOnce([](const auto& s) { return s.out == 3; });
  EXPECT_EQ(s.in, 3u);
  EXPECT_EQ(s.out, 3u);
  EXPECT_EQ(s.outDropped, 0u);
}

sockaddr_storage v4(const std::string& ip, uint16_t port) {
  sockaddr_storage ss{};
  auto& a = reinterpret_cast<sockaddr_in&>(ss);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return ss;
}

class LoopbackBroadcast : public ::testing::TestWithParam<std::string> {};

TEST_P(LoopbackBroadcast, IsAnsweredAndTheClientStaysServed) {
  EchoTarget target(AF_INET);
  Relay relay(GetParam(), target.address());
  Udp client(AF_INET, "127.0.0.1");
  expectBroadcastThenUnicast(client, v4("127.255.255.255", relay.port()), "127.0.0.1", relay.port(), relay);
}

INSTANTIATE_TEST_SUITE_P(Listen, LoopbackBroadcast, ::testing::Values(":0", "0.0.0.0:0", "[::]:0"));

// Two hosts on one link: the relay's, 192.0.2.1/24, and the client's.
class Link : public Namespaces {
 protected:
  void SetUp() override {
    Namespaces::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(relayHost.ok() && clientHost.ok());
    ASSERT_TRUE(link(relayHost, "tw-r", clientHost, "tw-c"));
    ASSERT_TRUE(
        relayHost.ip("addr add 192.0.2.1/24 brd + dev tw-r") && clientHost.ip("addr add 192.0.2.2/24 brd + dev tw-c") &&
        relayHost.ip("addr add fe80::1/64 dev tw-r nodad") && clientHost.ip("addr add fe80::2/64 dev tw-c nodad"));
  }
  Netns relayHost{"relay"};
  Netns clientHost{"client"};
};

TEST_F(Link, SubnetBroadcastIsAnsweredFromTheInterfaceAddress) {
  for (const std::string listen : {":0", "0.0.0.0:0"}) {
    SCOPED_TRACE(listen);
    InNetns atRelay(relayHost);
    ASSERT_TRUE(atRelay.ok());
    EchoTarget target(AF_INET);
    Relay relay(listen, target.address());
    InNetns atClient(clientHost);
    ASSERT_TRUE(atClient.ok());
    Udp client(AF_INET, "0.0.0.0");
    expectBroadcastThenUnicast(client, v4("192.0.2.255", relay.port()), "192.0.2.1", relay.port(), relay);
  }
}

// A query to every node of the link (ff02::1), then to the relay's
// link-local address, from one link-local source.
TEST_F(Link, Ipv6MulticastIsAnsweredFromTheInterfaceAddress) {
  InNetns atRelay(relayHost);
  ASSERT_TRUE(atRelay.ok());
  EchoTarget target(AF_INET6);
  Relay relay("[::]:0", target.address());
  InNetns atClient(clientHost);
  ASSERT_TRUE(atClient.ok());
  const unsigned link = ::if_nametoindex("tw-c");
  ASSERT_NE(link, 0u);
  auto to = [&](const std::string& ip) {
    sockaddr_storage ss{};
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(relay.port());
    a.sin6_scope_id = link;
    ::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
    return ss;
  };
  Udp client(AF_INET6, "::");
  for (const std::string ip : {"ff02::1", "fe80::1", "fe80::1"}) {
    SCOPED_TRACE(ip);
    client.sendTo("to " + ip, to(ip));
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, "to " + ip);
    EXPECT_EQ(ipText(reply->from), "fe80::1");
  }
  EXPECT_EQ(relay.stats().outDropped, 0u);
}

}  // namespace
