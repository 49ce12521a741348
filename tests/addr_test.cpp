// SPDX-License-Identifier: Apache-2.0
// Address texts as the configuration gives them, and the text form that keys
// the session table.
#include "addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using udpproxy::resolveUdpAddr;

// Two tables drive resolveUdpAddr: a row of the first must resolve to a given text form and
// family, and a row of the second must fail with an exact description. Separate tests cover what a
// row cannot hold: the scope id inside the socket address, the check for an unspecified host, a
// text of a mebibyte, and addrString on socket addresses built by hand. The tests share no state
// and may run in any order. They do lean on the machine: an interface lo, a service named domain,
// and a localhost that resolves to 127.0.0.1.
struct Accepted {
  std::string text;
  std::string form;  // the resolved address's text form
  int family;
  friend void PrintTo(const Accepted& a, std::ostream* os) { *os << '"' << a.text << '"'; }
};

class AcceptedAddr : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedAddr, ResolvesToItsTextForm) {
  const auto& c = GetParam();
  auto a = resolveUdpAddr(c.text);
  // Ends the test on a refusal, because the checks below dereference the result.
  ASSERT_TRUE(a) << a.error().description;
  EXPECT_EQ(a->String(), c.form);
  // The form alone does not always show the family: ":9000" has no host in it, and its row still
  // wants AF_INET.
  EXPECT_EQ(a->family(), c.family);
}

// The form is often not the input: "053" comes back as 53 and "domain" as 53 too. A zone keeps its
// spelling: %lo and %1 name the same interface where lo has index 1, yet each row expects its own
// text back, so the form cannot come from the scope id alone.
INSTANTIATE_TEST_SUITE_P(
    Texts, AcceptedAddr,
    ::testing::Values(Accepted{"127.0.0.1:53", "127.0.0.1:53", AF_INET},
                      Accepted{":9000", ":9000", AF_INET},  // no IP: every address, or the local machine
                      Accepted{":", ":0", AF_INET},         // empty port is port 0
                      Accepted{"127.0.0.1:", "127.0.0.1:0", AF_INET}, Accepted{"0.0.0.0:53", "0.0.0.0:53", AF_INET},
                      Accepted{"127.0.0.1:053", "127.0.0.1:53", AF_INET},  // decimal, not octal
                      Accepted{"127.0.0.1:65535", "127.0.0.1:65535", AF_INET},
                      Accepted{"127.0.0.1:domain", "127.0.0.1:53", AF_INET},  // service name
                      Accepted{"[::1]:53", "[::1]:53", AF_INET6}, Accepted{"[::]:53", "[::]:53", AF_INET6},
                      Accepted{"[fe80::1%lo]:53", "[fe80::1%lo]:53", AF_INET6},
                      Accepted{"[::1%lo]:53", "[::1%lo]:53", AF_INET6},
                      Accepted{"[fe80::1%1]:53", "[fe80::1%1]:53", AF_INET6},      // a zone by the interface's number
                      Accepted{"[fe80::1%999]:53", "[fe80::1%999]:53", AF_INET6},  // a number is taken as written
                      Accepted{"[fe80::1%0]:53", "[fe80::1%0]:53", AF_INET6},
                      Accepted{"[::ffff:127.0.0.1]:53", "127.0.0.1:53", AF_INET},  // mapped IPv4 is IPv4
                      Accepted{"localhost:53", "127.0.0.1:53", AF_INET}));

TEST(Addr, ZoneNameBecomesScopeId) {
  auto a = resolveUdpAddr("[fe80::1%lo]:53");
  ASSERT_TRUE(a);
  // Linux gives the loopback interface index 1, so the name lo must have become that number in the
  // socket address.
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&a->storage)->sin6_scope_id, 1u);
  EXPECT_FALSE(a->isUnspecified());
  EXPECT_TRUE(resolveUdpAddr(":53")->isUnspecified());
  EXPECT_TRUE(resolveUdpAddr("[::]:53")->isUnspecified());
  EXPECT_TRUE(resolveUdpAddr("0.0.0.0:53")->isUnspecified());
}

// The description is compared whole, so a row fixes the wording that the program also logs as its
// fatal line.
struct Rejected {
  std::string text;
  std::string description;
  // Cut to 40 characters, so that the row with a host of 300 letters does not flood the test
  // output.
  friend void PrintTo(const Rejected& r, std::ostream* os) { *os << '"' << r.text.substr(0, 40) << '"'; }
};

class RejectedAddr : public ::testing::TestWithParam<Rejected> {};

TEST_P(RejectedAddr, FailsWithItsReason) {
  auto a = resolveUdpAddr(GetParam().text);
  // An unexpected success ends the test and shows what the text resolved to; error() may be read
  // only when there is no value.
  ASSERT_FALSE(a) << a->String();
  EXPECT_EQ(a.error().description, GetParam().description);
}

// A description starts with "address" when the text, its port or its zone is at fault, and with
// "lookup" and the host alone when the name does not resolve. Decimal numbers out of range, 65536
// or -1, are an invalid port, while 0x35 is an unknown one. Zone 4294967296 is one more than a
// 32-bit scope id can hold, and is refused as an interface name, where 999 was accepted.
INSTANTIATE_TEST_SUITE_P(
    Texts, RejectedAddr,
    ::testing::Values(
        Rejected{"9000", "address 9000: missing port in address"}, Rejected{"", "address : missing port in address"},
        Rejected{"::1:53", "address ::1:53: too many colons in address"},
        Rejected{"::1]:53", "address ::1]:53: too many colons in address"},
        Rejected{"[::1", "address [::1: missing ']' in address"},
        Rejected{"[::1]", "address [::1]: missing port in address"},
        Rejected{"[::1]x:53", "address [::1]x:53: missing port in address"},
        Rejected{"[::1]:[53", "address [::1]:[53: unexpected '[' in address"},
        Rejected{"1.2.3.4]:53", "address 1.2.3.4]:53: unexpected ']' in address"},
        Rejected{"127.0.0.1:65536", "address 127.0.0.1:65536: invalid port"},
        Rejected{"127.0.0.1:-1", "address 127.0.0.1:-1: invalid port"},
        Rejected{"127.0.0.1:99999999999999999999", "address 127.0.0.1:99999999999999999999: invalid port"},
        Rejected{"127.0.0.1:0x35", "address 127.0.0.1:0x35: unknown port"},
        Rejected{"127.0.0.1:no-such-service", "address 127.0.0.1:no-such-service: unknown port"},
        Rejected{"bad host!:53", "lookup bad host!: no such host"},
        Rejected{std::string(300, 'a') + ":53", "lookup " + std::string(300, 'a') + ": no such host"},
        Rejected{"no-such-host.invalid:53", "lookup no-such-host.invalid: no such host"},
        Rejected{"[::1%nosuchif0]:53", "address [::1%nosuchif0]:53: no such network interface nosuchif0"},
        Rejected{"[fe80::1%nosuchif0]:53", "address [fe80::1%nosuchif0]:53: no such network interface nosuchif0"},
        Rejected{"[fe80::1%lo0]:53", "address [fe80::1%lo0]:53: no such network interface lo0"},
        Rejected{"[fe80::1%-1]:53", "address [fe80::1%-1]:53: no such network interface -1"},
        Rejected{"[fe80::1%4294967296]:53", "address [fe80::1%4294967296]:53: no such network interface 4294967296"},
        Rejected{"[::ffff:127.0.0.1%nosuchif0]:53",
                 "address [::ffff:127.0.0.1%nosuchif0]:53: no such network interface nosuchif0"}));

// The same letters take both ways to fail: with a port they get as far as the host lookup, without
// one they are refused before it. Either description must carry all 1048576 of them, uncut.
TEST(Addr, AMebibyteOfTextIsRefusedWhole) {
  const std::string huge(1 << 20, 'a');
  auto a = resolveUdpAddr(huge + ":53");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().description, "lookup " + huge + ": no such host");
  auto b = resolveUdpAddr(huge);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().description, "address " + huge + ": missing port in address");
}

// One IPv4 client can show up as a mapped AF_INET6 address or as AF_INET. Both must give the same
// text, or it would have two keys in the table.
TEST(Addr, KeyOfMappedIpv4IsDottedIpv4) {
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(40000);
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:10.1.2.3", &mapped.sin6_addr), 1);
  EXPECT_EQ(udpproxy::addrString(reinterpret_cast<sockaddr*>(&mapped)), "10.1.2.3:40000");

  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(40000);
  ASSERT_EQ(::inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr), 1);
  EXPECT_EQ(udpproxy::addrString(reinterpret_cast<sockaddr*>(&v4)), "10.1.2.3:40000");

  sockaddr_in6 v6 = mapped;
  ASSERT_EQ(::inet_pton(AF_INET6, "fe80::abcd", &v6.sin6_addr), 1);
  v6.sin6_scope_id = 7;
  // Here the zone is written as the number in the socket address, since no name was given with it.
  EXPECT_EQ(udpproxy::addrString(reinterpret_cast<sockaddr*>(&v6)), "[fe80::abcd%7]:40000");
  // No group of this address can be shortened. With the greatest scope id and a five-digit port
  // the text is 58 characters, all of which must come out.
  ASSERT_EQ(::inet_pton(AF_INET6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", &v6.sin6_addr), 1);
  v6.sin6_scope_id = 4294967295u;
  v6.sin6_port = htons(65535);
  EXPECT_EQ(udpproxy::addrString(reinterpret_cast<sockaddr*>(&v6)),
            "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295]:65535");
}

}  // namespace
