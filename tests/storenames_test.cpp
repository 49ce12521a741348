// SPDX-License-Identifier: Apache-2.0
// The names of the sockets a relay leaves in its service's store: each says
// back what it was given, is printable without ':', fits the store's bound,
// and a name the relay never gives is no socket of its.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <variant>

#include "storenames.h"

namespace {

using udpproxy::LocalAddr;
using udpproxy::SessionName;

SessionName client4(const char* ip, uint16_t port) {
  SessionName s;
  s.client.in4.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &s.client.in4.sin_addr);
  s.client.in4.sin_port = htons(port);
  s.clientLength = sizeof(sockaddr_in);
  return s;
}

SessionName client6(const char* ip, uint16_t port, uint32_t scope = 0) {
  SessionName s;
  s.client.in6.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, ip, &s.client.in6.sin6_addr);
  s.client.in6.sin6_port = htons(port);
  s.client.in6.sin6_scope_id = scope;
  s.clientLength = sizeof(sockaddr_in6);
  return s;
}

LocalAddr local4(const char* ip) {
  LocalAddr l{};
  l.level = IPPROTO_IP;
  l.v4 = {};
  ::inet_pton(AF_INET, ip, &l.v4.ipi_spec_dst);
  return l;
}

LocalAddr local6(const char* ip, unsigned ifindex = 0) {
  LocalAddr l{};
  l.level = IPPROTO_IPV6;
  l.v6 = {};
  ::inet_pton(AF_INET6, ip, &l.v6.ipi6_addr);
  l.v6.ipi6_ifindex = ifindex;
  return l;
}

SessionName with(SessionName s, unsigned loop, uint32_t quiet, LocalAddr local = {}) {
  s.loop = loop;
  s.quietSince = quiet;
  s.local = local;
  return s;
}

struct NameCase {
  const char* what;
  SessionName session;
  std::size_t longest;  // the name's length is at most this
};

class SessionNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SessionNameTest, SaysBackWhatItWasGiven) {
  const auto& given = GetParam().session;
  const std::string name = udpproxy::sessionName(given);
  EXPECT_LE(name.size(), GetParam().longest) << name;
  EXPECT_LE(name.size(), udpproxy::maxStoreName);
  for (const char c : name) {
    EXPECT_TRUE(c > ' ' && c < 0x7f) << name;
    EXPECT_NE(c, ':') << name;
  }
  const auto parsed = udpproxy::parseStoreName(name);
  ASSERT_TRUE(std::holds_alternative<SessionName>(parsed)) << name;
  const auto& back = std::get<SessionName>(parsed);
  EXPECT_EQ(back.loop, given.loop);
  EXPECT_EQ(back.quietSince, given.quietSince);
  ASSERT_EQ(back.clientLength, given.clientLength);
  EXPECT_EQ(std::memcmp(&back.client, &given.client, given.clientLength), 0);
  ASSERT_EQ(back.local.level, given.local.level);
  if (given.local.level == IPPROTO_IP) {
    EXPECT_EQ(std::memcmp(&back.local.v4, &given.local.v4, sizeof given.local.v4), 0);
  }
  if (given.local.level == IPPROTO_IPV6) {
    EXPECT_EQ(std::memcmp(&back.local.v6, &given.local.v6, sizeof given.local.v6), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, SessionNameTest,
    ::testing::Values(NameCase{"ipv4", with(client4("127.0.0.1", 40000), 0, 0), 15},
                      NameCase{"ipv4_idle_limit", with(client4("192.0.2.7", 65535), 127, 300), 15},
                      NameCase{"ipv4_port_zero", with(client4("0.0.0.0", 0), 0, 1), 15},
                      NameCase{"mapped_wildcard", with(client6("::ffff:192.0.2.1", 53), 3, 12, local4("127.0.0.2")),
                               20},
                      NameCase{"ipv6", with(client6("2001:db8::1", 5353), 7, 299), 36},
                      NameCase{"ipv6_wildcard", with(client6("2001:db8::1", 1), 1, 5, local6("2001:db8::2")), 56},
                      NameCase{"link_local", with(client6("fe80::1", 9, 2), 2, 60, local6("fe80::2", 2)), 64},
                      NameCase{"largest",
                               with(client6("ffff:ffff::ffff", 65535, 0xffffffff), 0xffffffff, 0xffffffff,
                                    local6("fe80::ffff", 0xffffffff)),
                               72}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(StoreNameTest, ListenersByIndex) {
  for (const unsigned index : {0u, 1u, 9u, 10u, 4095u}) {
    const auto parsed = udpproxy::parseStoreName(udpproxy::listenerName(index));
    ASSERT_TRUE(std::holds_alternative<udpproxy::ListenerName>(parsed)) << index;
    EXPECT_EQ(std::get<udpproxy::ListenerName>(parsed).index, index);
  }
}

TEST(StoreNameTest, NamesTheRelayNeverGivesAreNone) {
  // 10 bytes: 14 characters, of which the last has 4 bits of padding.
  const std::string good = udpproxy::sessionName(with(client4("127.0.0.1", 40000), 0, 300));
  ASSERT_EQ(good.size(), 15u) << good;
  std::string padded = good;
  padded.back() = static_cast<char>(padded.back() + 1);
  const std::string shorter = good.substr(0, good.size() - 1);
  std::string unknownForm = good;
  unknownForm[1] = 'E';  // the first byte 0x10: a local form beyond the last
  std::string tooLong(301, 'A');
  tooLong[0] = 's';
  const std::string names[] = {
      "",
      "stored",   // systemd's name for a socket stored without one
      "unknown",  // and for one passed without a name
      "l",
      "l01",
      "l-1",
      "l1x",
      "l99999999999",
      "s",
      good + "A",     // a byte too many
      shorter,        // a byte short
      shorter + "!",  // outside the alphabet
      tooLong,        // beyond the store's bound
      padded,         // padding bits set
      unknownForm,
  };
  for (const auto& name : names)
    EXPECT_TRUE(std::holds_alternative<std::monostate>(udpproxy::parseStoreName(name))) << name;
}

}  // namespace
