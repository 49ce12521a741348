// SPDX-License-Identifier: Apache-2.0
// What the in-kernel datapath leaves to the sockets, in a session it
// relays: fragments, IPv4 options, IPv6 extension headers and segmented
// sends reach the target byte for byte, through the session's socket, and
// their replies the client from where it sent, counted as the sockets count
// them; with the loops stopped the program relays none of them, either way.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kernel.h"
#include "relay.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

constexpr std::size_t replyCut = 1024;
// Loopback's MTU in the test's namespace: a datagram past it is sent in
// fragments.
constexpr int mtu = 1280;

enum class Kind { fragmented, ipOptions, destinationOptions, segmented };

struct Path {
  const char* name;
  Kind kind;
  bool ipv4, ipv6;  // the families it is tried on
  // Bytes in the one send of each way, and for a segmented send the size of
  // each segment it carries.
  std::size_t request, reply;
  int segment = 0;
  friend void PrintTo(const Path& p, std::ostream* os) { *os << p.name; }
};

// Makes a socket's sends of the path's kind (`on`), or plain again.
bool shape(int fd, int family, const Path& p, bool on) {
  switch (p.kind) {
    case Kind::fragmented: {
      // Fragmented where too long, whatever the route learnt.
      const int dont = family == AF_INET ? IP_PMTUDISC_DONT : IPV6_PMTUDISC_DONT;
      return family == AF_INET ? ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof dont) == 0
                               : ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &dont, sizeof dont) == 0;
    }
    case Kind::ipOptions: {
      // Three no-operations and the end of the list: one word of options.
      const unsigned char options[4] = {1, 1, 1, 0};
      return ::setsockopt(fd, IPPROTO_IP, IP_OPTIONS, on ? options : nullptr, on ? sizeof options : 0) == 0;
    }
    case Kind::destinationOptions: {
      // A Destination Options header of 8 bytes: its next header and length
      // (the system fills the first in), and a PadN option of 4 bytes.
      const unsigned char header[8] = {0, 0, 1, 4, 0, 0, 0, 0};
      return ::setsockopt(fd, IPPROTO_IPV6, IPV6_DSTOPTS, on ? header : nullptr, on ? sizeof header : 0) == 0;
    }
    case Kind::segmented: {
      const int size = on ? p.segment : 0;
      return ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, sizeof size) == 0;
    }
  }
  return false;
}

// The datagrams that one send of `data` of the path's kind becomes.
std::vector<std::string> datagramsOf(const std::string& data, const Path& p) {
  if (p.segment == 0) return {data};
  std::vector<std::string> all;
  for (std::size_t at = 0; at < data.size(); at += static_cast<std::size_t>(p.segment))
    all.push_back(data.substr(at, static_cast<std::size_t>(p.segment)));
  return all;
}

std::string pattern(std::size_t n, unsigned step) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * step + 1);
  return s;
}

using Case = std::tuple<Path, int>;

class KernelPasses : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_OFFLOAD();
    ASSERT_TRUE(enterNetns(host, in, "paths",
                           {"addr add 2001:db8::2/128 dev lo nodad", "link set lo mtu " + std::to_string(mtu)}));
  }
  void TearDown() override {
    in.reset();
    host.reset();
  }
  const Path& path() const { return std::get<0>(GetParam()); }
  int family() const { return std::get<1>(GetParam()); }
  // Where the client sends, on a wildcard listen: not loopback's address,
  // so that a reply from it is one from where the client sent.
  std::string to() const { return family() == AF_INET ? "127.0.0.2" : "2001:db8::2"; }

  std::optional<Netns> host;
  std::optional<InNetns> in;
};

TEST_P(KernelPasses, ToTheSocketsWhichRelayItIntact) {
  const auto& p = path();
  Udp target(family()), client(family());
  udpproxy::Options options;
  options.offload = true;
  Relay relay(family() == AF_INET ? "0.0.0.0:0" : "[::]:0", target.address(), options);
  // The session, in the kernel once each way has been seen.
  std::optional<Received> upstream;
  udpproxy::Stats expected{};
  auto plain = [&](const std::string& d) {
    SCOPED_TRACE(d);
    const auto e = exchange(client, to(), relay.port(), target, d, "re " + d);
    ASSERT_TRUE(e.atTarget);
    EXPECT_EQ(e.atTarget->data, d);
    if (!upstream) upstream = e.atTarget;
    EXPECT_EQ(e.atTarget->port(), upstream->port());
    ASSERT_TRUE(e.reply);
    EXPECT_EQ(e.reply->data, "re " + d);
    EXPECT_EQ(ipText(e.reply->from), to());
    EXPECT_EQ(e.reply->port(), relay.port());
    ++expected.in;
    ++expected.out;
    expected.inBytes += d.size();
    expected.outBytes += d.size() + 3;
  };
  ASSERT_NO_FATAL_FAILURE(plain("first"));
  ASSERT_NO_FATAL_FAILURE(plain("second"));

  ASSERT_TRUE(shape(client.fd(), family(), p, true) && shape(target.fd(), family(), p, true));
  const std::string request = pattern(p.request, 7), reply = pattern(p.reply, 13);
  client.sendTo(request, to(), relay.port());
  const auto requests = datagramsOf(request, p);
  std::optional<Received> last;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    last = target.receive();
    ASSERT_TRUE(last) << "datagram " << i << " of " << requests.size() << " did not reach the target";
    EXPECT_EQ(last->data, requests[i]) << "datagram " << i;
    EXPECT_EQ(last->port(), upstream->port()) << "datagram " << i;
    ++expected.in;
    expected.inBytes += requests[i].size();
  }
  EXPECT_FALSE(target.receive(100ms)) << "relayed more than once";
  target.sendTo(reply, last->from);
  const auto replies = datagramsOf(reply, p);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const auto r = client.receive();
    ASSERT_TRUE(r) << "reply " << i << " of " << replies.size() << " did not reach the client";
    EXPECT_EQ(r->data, replies[i].substr(0, replyCut)) << "reply " << i;
    EXPECT_EQ(ipText(r->from), to()) << "reply " << i;
    EXPECT_EQ(r->port(), relay.port()) << "reply " << i;
    ++expected.out;
    expected.outBytes += std::min(replies[i].size(), replyCut);
    expected.outCut += replies[i].size() > replyCut;
  }
  EXPECT_FALSE(client.receive(100ms)) << "a reply relayed more than once";
  const auto s = relay.statsOnce([&](const auto& now) { return now.out >= expected.out; });
  EXPECT_EQ(s.in, expected.in);
  EXPECT_EQ(s.inBytes, expected.inBytes);
  EXPECT_EQ(s.inCut, 0u);
  EXPECT_EQ(s.out, expected.out);
  EXPECT_EQ(s.outBytes, expected.outBytes);
  EXPECT_EQ(s.outCut, expected.outCut);
  EXPECT_EQ(s.inDropped + s.outDropped, 0u);
  EXPECT_EQ(s.created, 1u);

  // With the loops stopped the session is relayed in the kernel, but not
  // what the program passes: it waits for sockets that nobody reads.
  relay.stop();
  ASSERT_TRUE(shape(client.fd(), family(), p, false) && shape(target.fd(), family(), p, false));
  ASSERT_NO_FATAL_FAILURE(plain("kernel"));
  ASSERT_TRUE(shape(client.fd(), family(), p, true) && shape(target.fd(), family(), p, true));
  client.sendTo(request, to(), relay.port());
  EXPECT_FALSE(target.receive(300ms)) << "relayed in the kernel";
  target.sendTo(reply, upstream->from);
  EXPECT_FALSE(client.receive(300ms)) << "a reply relayed in the kernel";
  ASSERT_TRUE(shape(client.fd(), family(), p, false) && shape(target.fd(), family(), p, false));
  ASSERT_NO_FATAL_FAILURE(plain("kernel again"));
  const auto after = relay.stats();
  EXPECT_EQ(after.in, expected.in);
  EXPECT_EQ(after.out, expected.out);
  EXPECT_EQ(after.inBytes, expected.inBytes);
  EXPECT_EQ(after.outBytes, expected.outBytes);
}

// Past the MTU both ways, the reply past its cut too; a word of options or
// a header's worth of them; and segments of one send, the last shorter.
const Path paths[] = {
    {.name = "Fragmented", .kind = Kind::fragmented, .ipv4 = true, .ipv6 = true, .request = 2000, .reply = 1400},
    {.name = "IpOptions", .kind = Kind::ipOptions, .ipv4 = true, .ipv6 = false, .request = 300, .reply = 200},
    {.name = "DestinationOptions",
     .kind = Kind::destinationOptions,
     .ipv4 = false,
     .ipv6 = true,
     .request = 300,
     .reply = 200},
    {.name = "Segmented",
     .kind = Kind::segmented,
     .ipv4 = true,
     .ipv6 = true,
     .request = 1700,
     .reply = 900,
     .segment = 600},
};

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const auto& p : paths) {
    if (p.ipv4) all.emplace_back(p, AF_INET);
    if (p.ipv6) all.emplace_back(p, AF_INET6);
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Paths, KernelPasses, ::testing::ValuesIn(cases()), caseFamilyName<Path>);

}  // namespace
