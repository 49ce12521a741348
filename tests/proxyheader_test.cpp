// SPDX-License-Identifier: Apache-2.0
// The PROXY protocol version 2 header, byte for byte: IPv4, IPv6, an IPv4
// client of a dual-stack socket, and ends of two families.
#include "proxyheader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "support.h"

namespace {

using testing_support::sockaddrOf;

const std::vector<unsigned char> head{0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a, 0x21};

struct HeaderCase {
  const char* name;
  std::string client, to;
  uint16_t clientPort, toPort;
  // What follows the signature and the version: family, length, block.
  std::vector<unsigned char> rest;
  friend void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }
};

class ProxyHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ProxyHeader, IsByteForByteWhatTheProtocolSays) {
  const auto& c = GetParam();
  const auto client = sockaddrOf(c.client, c.clientPort), to = sockaddrOf(c.to, c.toPort);
  std::array<std::byte, udpproxy::maxProxyHeader> out{};
  const std::size_t n =
      udpproxy::proxyHeader(reinterpret_cast<const sockaddr*>(&client), reinterpret_cast<const sockaddr*>(&to), out);
  std::vector<unsigned char> want = head;
  want.insert(want.end(), c.rest.begin(), c.rest.end());
  ASSERT_EQ(n, want.size());
  EXPECT_EQ(std::vector<unsigned char>(reinterpret_cast<const unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(out.data()) + n),
            want);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ProxyHeader,
    ::testing::Values(
        HeaderCase{"IPv4",
                   "192.0.2.7",
                   "198.51.100.1",
                   40000,
                   53,
                   {0x12, 0x00, 0x0c, 192, 0, 2, 7, 198, 51, 100, 1, 0x9c, 0x40, 0x00, 0x35}},
        // A dual-stack socket sees an IPv4 client and the address it sent to
        // as mapped IPv6 ones: told as IPv4.
        HeaderCase{"MappedIPv4",
                   "::ffff:192.0.2.7",
                   "::ffff:198.51.100.1",
                   40000,
                   53,
                   {0x12, 0x00, 0x0c, 192, 0, 2, 7, 198, 51, 100, 1, 0x9c, 0x40, 0x00, 0x35}},
        HeaderCase{
            "IPv6", "2001:db8::7", "2001:db8::1", 1, 65535, {0x22, 0x00, 0x24, 0x20, 0x01, 0x0d, 0xb8, 0,    0,   0,
                                                             0,    0,    0,    0,    0,    0,    0,    0,    7,   0x20,
                                                             0x01, 0x0d, 0xb8, 0,    0,    0,    0,    0,    0,   0,
                                                             0,    0,    0,    0,    1,    0,    1,    0xff, 0xff}},
        // Ends of two families: both as IPv6, the IPv4 one at its mapped
        // address.
        HeaderCase{"IPv4ClientAtAnIPv6Address",
                   "192.0.2.7",
                   "2001:db8::1",
                   40000,
                   53,
                   {0x22, 0x00, 0x24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192,  0,    2,    7,   0x20,
                    0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    1,    0x9c, 0x40, 0x00, 0x35}}),
    [](const auto& info) { return info.param.name; });

TEST(ProxyHeaderOf, AnAddressOfAnotherFamilyIsNone) {
  sockaddr_storage unix_{};
  unix_.ss_family = AF_UNIX;
  const auto to = sockaddrOf("192.0.2.1", 53);
  std::array<std::byte, udpproxy::maxProxyHeader> out{};
  EXPECT_EQ(
      udpproxy::proxyHeader(reinterpret_cast<const sockaddr*>(&unix_), reinterpret_cast<const sockaddr*>(&to), out),
      0u);
}

}  // namespace
