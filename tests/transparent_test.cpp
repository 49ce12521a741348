// SPDX-License-Identifier: Apache-2.0
// Sessions that send as their clients, across hosts of the test's own: the target sees each client's own address and
// port, and the clients hear from the address they sent to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"
#include "handoff.h"
#include "netns.h"
#include "relay.h"
#include "route.h"
#include "support.h"
#include "transparent.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// Where the target is, and how its replies to the clients are brought back
// to the relay's host and delivered there, as the manual's recipes do it.
enum class Target {
  farMarked,    // another host, routed through the relay: nftables marks what a transparent socket waits for
  farBySource,  // the same, by policy routing on where the replies come from, without nftables
  onLink,       // the relay's host, at its address on the target's link
  loopback,     // the relay's host, on loopback
};

struct Addresses {
  std::string clients[2];   // on the clients' link, two of them
  std::string relay[2];     // the relay's on that link: its wildcard listen reached at both
  std::string relayTarget;  // the relay's on the target's link
  std::string target, loopback, prefix;
};

const Addresses& addressesOf(int family) {
  static const Addresses v4{
      {"198.51.100.2", "198.51.100.3"}, {"198.51.100.1", "198.51.100.4"}, "192.0.2.1", "192.0.2.2", "127.0.0.1", "/24"};
  static const Addresses v6{{"2001:db8:c::2", "2001:db8:c::3"},
                            {"2001:db8:c::1", "2001:db8:c::4"},
                            "2001:db8:2::1",
                            "2001:db8:2::2",
                            "::1",
                            "/64"};
  return family == AF_INET ? v4 : v6;
}

std::string endpoint(const std::string& ip, uint16_t port) {
  return (ip.find(':') == std::string::npos ? ip : "[" + ip + "]") + ":" + std::to_string(port);
}

uint64_t hashOf(const std::string& s) {
  uint64_t h = 1469598103934665603ULL;
  for (const unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// What the target answers a datagram with: who sent it, as the target sees
// the sender, and what it was. A PROXY v2 header before it is told apart.
std::string witnessed(const std::string& sender, const std::string& data) {
  static const std::string signature("\r\n\r\n\0\r\nQUIT\n", 12);
  const bool header = data.compare(0, signature.size(), signature) == 0;
  return sender + (header ? " header " : " bare ") + std::to_string(data.size()) + " " + std::to_string(hashOf(data));
}

// A target that answers every datagram with what it witnessed, from a
// thread of its own, in the namespace it was made in.
class Witness {
 public:
  Witness(int family, const std::string& ip) : socket_(family, ip) {
    if (::pipe(stop_) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { serve(); });
  }
  ~Witness() {
    [[maybe_unused]] const auto w = ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  uint16_t port() const { return socket_.port(); }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{socket_.fd(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, 10'000) <= 0 || (p[1].revents & POLLIN) != 0) return;
      std::string data(65536, '\0');
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const auto n = ::recvfrom(socket_.fd(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) continue;
      data.resize(static_cast<std::size_t>(n));
      const std::string reply =
          witnessed(endpoint(ipText(from), ntohs(reinterpret_cast<sockaddr_in&>(from).sin_port)), data);
      ::sendto(socket_.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  Udp socket_;
  int stop_[2];
  std::thread thread_;
};

#define REQUIRE_NETNS()                                                     \
  do {                                                                      \
    if (const auto why = netnsMissing(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// Three hosts: the clients, the relay and a target whose route to the
// clients goes through the relay. The relay's host forwards between its two
// links, as a router in front of a server farm does.
class Hosts {
 public:
  explicit Hosts(int family) : family(family), a(addressesOf(family)) {
    const std::string v = family == AF_INET ? "" : "-6 ";
    // IPv6 addresses at once, with no duplicates to detect on a link of the
    // test's own; the relay's IPv4 links with their broadcast address, as a
    // host's network configuration tells it (and the clients' without, so
    // that a forger there can send from it).
    const std::string nodad = family == AF_INET6 ? " nodad" : "";
    const std::string brd = family == AF_INET6 ? " nodad" : " brd +";
    ok = clients.ok() && relay.ok() && target.ok() && link(relay, "rc", clients, "cr") &&
         link(relay, "rt", target, "tr") && relay.ip("addr add " + a.relay[0] + a.prefix + " dev rc" + brd) &&
         relay.ip("addr add " + a.relay[1] + a.prefix + " dev rc" + brd) &&
         relay.ip("addr add " + a.relayTarget + a.prefix + " dev rt" + brd) &&
         clients.ip("addr add " + a.clients[0] + a.prefix + " dev cr" + nodad) &&
         clients.ip("addr add " + a.clients[1] + a.prefix + " dev cr" + nodad) &&
         target.ip("addr add " + a.target + a.prefix + " dev tr" + nodad) &&
         clients.ip(v + "route add default via " + a.relay[0]) &&
         target.ip(v + "route add default via " + a.relayTarget) &&
         relay.run("sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1") &&
         // Replies to the clients delivered on the relay's host, where the
         // rules below send them.
         relay.ip(v + "route add local default dev lo table 100");
  }
  // The rules that bring the target's replies at `port` back, for `where`.
  bool returnRoute(Target where, uint16_t port) const {
    const std::string v = family == AF_INET ? "" : "-6 ";
    switch (where) {
      case Target::farMarked:
        return relay.run("nft add table inet tarnwick") &&
               relay.run(
                   "nft 'add chain inet tarnwick transparent { type filter hook prerouting priority mangle ; }'") &&
               relay.run(
                   "nft add rule inet tarnwick transparent meta l4proto udp socket transparent 1 meta mark set 1 "
                   "accept") &&
               relay.ip(v + "rule add fwmark 1 lookup 100");
      case Target::farBySource:
        return relay.ip(v + "rule add iif rt from " + a.target + " ipproto udp sport " + std::to_string(port) +
                        " lookup 100");
      case Target::onLink:
        return relay.ip(v + "rule add from " + a.relayTarget + " ipproto udp sport " + std::to_string(port) +
                        " lookup 100");
      case Target::loopback:
        return relay.ip(v + "rule add from " + a.loopback + " ipproto udp sport " + std::to_string(port) +
                        " lookup 100");
    }
    return false;
  }
  const Netns& targetHost(Target where) const {
    return where == Target::farMarked || where == Target::farBySource ? target : relay;
  }
  std::string targetIp(Target where) const {
    if (where == Target::onLink) return a.relayTarget;
    if (where == Target::loopback) return a.loopback;
    return a.target;
  }
  std::string wildcard() const { return family == AF_INET ? "0.0.0.0:0" : "[::]:0"; }

  const int family;
  const Addresses& a;
  Netns clients{"tpc"}, relay{"tpr"}, target{"tpt"};
  bool ok = false;
};

// One client's socket on the clients' host, at one of its addresses.
std::unique_ptr<Udp> clientAt(const Hosts& h, const std::string& ip) {
  const InNetns in(h.clients);
  if (!in.ok()) return nullptr;
  return std::make_unique<Udp>(h.family, ip);
}

// Sends `data` to the relay at `ip`:`port` until an answer that `fits`
// comes, from there. Answers that do not are read past, as late ones to
// what was sent before (a first answer that waited for a neighbour's
// address while the datagram was sent again), and the last of them told.
template <typename Fits>
::testing::AssertionResult exchange(const Udp& client, const std::string& ip, uint16_t port, const std::string& data,
                                    Fits fits) {
  std::string last = "no answer";
  for (int attempt = 0; attempt < 5; ++attempt) {
    client.sendTo(data, ip, port);
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    for (int answers = 0; answers < 20; ++answers) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      const auto r = client.receive(left);
      if (!r) break;
      if (ipText(r->from) != ip || r->port() != port) {
        last = "answered from " + endpoint(ipText(r->from), r->port());
      } else if (fits(r->data)) {
        return ::testing::AssertionSuccess();
      } else {
        last = "answered \"" + r->data + "\"";
      }
    }
  }
  return ::testing::AssertionFailure() << last << ", through " << endpoint(ip, port);
}

// The answer comes from where it was sent, and the target saw the datagram
// whole (its first 2,048 bytes) from the client's own address and port.
::testing::AssertionResult answeredAsItself(const Udp& client, const std::string& clientIp, const std::string& ip,
                                            uint16_t port, const std::string& data) {
  const std::string due = witnessed(endpoint(clientIp, client.port()), data.substr(0, 2048));
  return exchange(client, ip, port, data, [&](const std::string& answer) { return answer == due; })
         << " where \"" << due << "\" was due";
}

// The answer says the target was told of the client as `mode` tells it:
// seen as itself, or as the relay with a header before the datagram, or as
// the relay alone.
::testing::AssertionResult toldAs(udpproxy::ClientAddress mode, const Udp& client, const std::string& clientIp,
                                  const std::string& ip, uint16_t port, const std::string& data) {
  using udpproxy::ClientAddress;
  if (mode == ClientAddress::transparent) return answeredAsItself(client, clientIp, ip, port, data);
  const std::string self = endpoint(clientIp, client.port()) + " ";
  const std::string told =
      (mode == ClientAddress::proxyV2 ? " header " : " bare ") +
      std::to_string(data.size() +
                     (mode == ClientAddress::proxyV2 ? (clientIp.find(':') == std::string::npos ? 28 : 52) : 0)) +
      " ";
  return exchange(client, ip, port, data, [&](const std::string& answer) {
    return answer.rfind(self, 0) != 0 && answer.find(told) != std::string::npos;
  });
}

udpproxy::Options transparent() {
  udpproxy::Options o;
  o.clientAddress = udpproxy::ClientAddress::transparent;
  o.threads = 2;
  return o;
}

struct Case {
  Target target;
  int family;
  int mtu = 0;  // of both links, where not their default 1500
};

std::string nameOf(const Case& c) {
  static const char* names[] = {"FarMarked", "FarBySource", "OnLink", "Loopback"};
  return std::string(names[static_cast<int>(c.target)]) + (c.family == AF_INET ? "Ipv4" : "Ipv6") +
         (c.mtu != 0 ? "Mtu" + std::to_string(c.mtu) : "");
}
void PrintTo(const Case& c, std::ostream* os) { *os << nameOf(c); }

class Transparent : public ::testing::TestWithParam<Case> {};

// Two clients' addresses, each reaching the relay's wildcard listen at both
// of its addresses, with nothing, a little, a link's worth and past the
// cut, on links of 1500 bytes, 1280 and 9000: each datagram reaches the target from the client's own address and
// port, its first 2,048 bytes whole, and its answer comes back from where
// it was sent.
TEST_P(Transparent, TheTargetSeesEveryClientAsItselfInEachArrangement) {
  REQUIRE_NETNS();
  const auto [where, family, mtu] = GetParam();
  Hosts h(family);
  ASSERT_TRUE(h.ok);
  if (mtu != 0) {
    const std::string set = " mtu " + std::to_string(mtu);
    ASSERT_TRUE(h.relay.ip("link set rc" + set) && h.clients.ip("link set cr" + set) &&
                h.relay.ip("link set rt" + set) && h.target.ip("link set tr" + set));
  }
  std::unique_ptr<Witness> witness;
  {
    const InNetns in(h.targetHost(where));
    ASSERT_TRUE(in.ok());
    witness = std::make_unique<Witness>(family, h.targetIp(where));
  }
  ASSERT_TRUE(h.returnRoute(where, witness->port()));
  std::this_thread::sleep_for(family == AF_INET6 ? 1s : 0s);  // IPv6's neighbours settle
  std::unique_ptr<Relay> relay;
  {
    const InNetns in(h.relay);
    ASSERT_TRUE(in.ok());
    relay = std::make_unique<Relay>(h.wildcard(), endpoint(h.targetIp(where), witness->port()), transparent());
  }
  std::vector<std::unique_ptr<Udp>> sockets;
  for (const auto& clientIp : h.a.clients) {
    for (const auto& relayIp : h.a.relay) {
      auto& c = sockets.emplace_back(clientAt(h, clientIp));
      ASSERT_TRUE(c);
      for (const std::size_t size :
           {std::size_t{0}, std::size_t{1}, std::size_t{1400}, std::size_t{2048}, std::size_t{2100}})
        EXPECT_TRUE(answeredAsItself(*c, clientIp, relayIp, relay->port(),
                                     std::string(size, static_cast<char>('a' + size % 26))))
            << clientIp << " to " << relayIp << ", " << size << " bytes";
    }
  }
  const auto s = relay->statsOnce([](const udpproxy::Stats& s) { return s.created >= 4; });
  EXPECT_EQ(s.created, 4u);
  EXPECT_EQ(s.dialFailed, 0u);
  EXPECT_EQ(s.sessions, 4u);
}

INSTANTIATE_TEST_SUITE_P(Arrangements, Transparent,
                         ::testing::Values(Case{Target::farMarked, AF_INET}, Case{Target::farMarked, AF_INET6},
                                           Case{Target::farBySource, AF_INET}, Case{Target::farBySource, AF_INET6},
                                           Case{Target::onLink, AF_INET}, Case{Target::onLink, AF_INET6},
                                           Case{Target::loopback, AF_INET}, Case{Target::loopback, AF_INET6},
                                           // Links narrower than the datagrams, and wider.
                                           Case{Target::farMarked, AF_INET, 1280},
                                           Case{Target::farMarked, AF_INET6, 1280},
                                           Case{Target::farBySource, AF_INET, 9000},
                                           Case{Target::farBySource, AF_INET6, 9000}),
                         [](const auto& info) { return nameOf(info.param); });

class TransparentFamily : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    ASSERT_TRUE(h.ok);
    {
      const InNetns in(h.target);
      ASSERT_TRUE(in.ok());
      witness = std::make_unique<Witness>(family, h.a.target);
    }
    ASSERT_TRUE(h.returnRoute(Target::farMarked, witness->port()));
    std::this_thread::sleep_for(family == AF_INET6 ? 1s : 0s);
  }
  std::unique_ptr<Relay> relayWith(udpproxy::Options options) {
    const InNetns in(h.relay);
    if (!in.ok()) return nullptr;
    return std::make_unique<Relay>(h.wildcard(), endpoint(h.a.target, witness->port()), std::move(options));
  }
  const int family = GetParam();
  Hosts h{family};
  std::unique_ptr<Witness> witness;
};

// No local port is held for a client: three times as many clients as the
// relay's host has ports to give are each served, as themselves.
TEST_P(TransparentFamily, ManyMoreClientsThanThePortRangeAreEachAnswered) {
  ASSERT_TRUE(h.relay.run("sysctl -qw net.ipv4.ip_local_port_range='40000 40099'"));
  auto relay = relayWith(transparent());
  ASSERT_TRUE(relay);
  constexpr int clients = 300;
  std::vector<std::unique_ptr<Udp>> sockets;
  for (int i = 0; i < clients; ++i) {
    sockets.push_back(clientAt(h, h.a.clients[i % 2]));
    ASSERT_TRUE(sockets.back());
  }
  int answered = 0;
  for (int i = 0; i < clients; ++i) {
    const auto r =
        answeredAsItself(*sockets[i], h.a.clients[i % 2], h.a.relay[0], relay->port(), "client " + std::to_string(i));
    EXPECT_TRUE(r) << "client " << i;
    answered += r ? 1 : 0;
  }
  EXPECT_EQ(answered, clients);
  const auto s = relay->stats();
  EXPECT_EQ(s.created, static_cast<uint64_t>(clients));
  EXPECT_EQ(s.dialFailed, 0u);
  EXPECT_EQ(s.endedEarly, 0u);
}

// What cannot be served as itself is refused, told and counted, and the
// other clients are served on: a client on the relay's own host, and one
// whose address and port another program of that host holds already,
// which must get nothing meant for that program, nor it anything of the
// client's.
TEST_P(TransparentFamily, AClientTheHostOwnsOrWhoseAddressIsBoundIsRefusedAndTheOthersServed) {
  CapturedStderr log;
  auto relay = relayWith(transparent());
  ASSERT_TRUE(relay);
  // On the relay's own host, at one of its addresses.
  {
    const InNetns in(h.relay);
    ASSERT_TRUE(in.ok());
    const Udp local(family, h.a.relay[1]);
    local.sendTo("from the relay's host", h.a.relay[0], relay->port());
    EXPECT_FALSE(local.receive(300ms));
    EXPECT_TRUE(log.waitFor(endpoint(h.a.relay[1], local.port()) + "->" + endpoint(h.a.target, witness->port()) +
                            ": the client's address is this host's own\n"))
        << log.text();
  }
  // A client whose address and port a socket of the relay's host is bound
  // to, as a transparent one may be.
  auto client = clientAt(h, h.a.clients[0]);
  ASSERT_TRUE(client);
  {
    const InNetns in(h.relay);
    ASSERT_TRUE(in.ok());
    const int squatter = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(squatter, 0);
    const int on = 1;
    ASSERT_EQ(family == AF_INET ? ::setsockopt(squatter, IPPROTO_IP, IP_TRANSPARENT, &on, sizeof on)
                                : ::setsockopt(squatter, IPPROTO_IPV6, IPV6_TRANSPARENT, &on, sizeof on),
              0);
    const auto at = sockaddrOf(h.a.clients[0], client->port());
    ASSERT_EQ(::bind(squatter, reinterpret_cast<const sockaddr*>(&at),
                     family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)),
              0);
    client->sendTo("taken", h.a.relay[0], relay->port());
    EXPECT_FALSE(client->receive(300ms));
    EXPECT_TRUE(log.waitFor(endpoint(h.a.clients[0], client->port()) + "->" + endpoint(h.a.target, witness->port()) +
                            ": Address already in use\n"))
        << log.text();
    char byte;
    EXPECT_LT(::recv(squatter, &byte, 1, MSG_DONTWAIT), 0);
    ::close(squatter);
  }
  // Once it is free, the same client is served; so is another all along.
  EXPECT_TRUE(answeredAsItself(*client, h.a.clients[0], h.a.relay[0], relay->port(), "free now"));
  auto other = clientAt(h, h.a.clients[1]);
  ASSERT_TRUE(other);
  EXPECT_TRUE(answeredAsItself(*other, h.a.clients[1], h.a.relay[1], relay->port(), "another"));
  const auto s = relay->stats();
  EXPECT_EQ(s.dialFailed, 2u);
  EXPECT_EQ(s.created, 2u);
  // A bound address is no shortage: no session was ended for it.
  EXPECT_EQ(s.endedEarly, 0u);
}

// A socket in `ns` that sends from `ip`:`port`, an address its host need
// not have: a forger's. -1 when it cannot be had.
int forgerIn(const Netns& ns, int family, const std::string& ip, uint16_t port) {
  const InNetns in(ns);
  if (!in.ok()) return -1;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  const auto at = sockaddrOf(ip, port);
  if (fd < 0 ||
      (family == AF_INET ? ::setsockopt(fd, IPPROTO_IP, IP_TRANSPARENT, &on, sizeof on)
                         : ::setsockopt(fd, IPPROTO_IPV6, IPV6_TRANSPARENT, &on, sizeof on)) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&at),
             family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// A source forged where the host's route to it does not lead: a client's
// address and port, sent from the target's link, which would have the
// relay take the target's replies meant for that client. It is refused and
// told, before the client has a session and after; the client whose address
// was forged is served as itself all the same.
TEST_P(TransparentFamily, AForgedSourceIsNotSentAs) {
  CapturedStderr log;
  auto relay = relayWith(transparent());
  ASSERT_TRUE(relay);
  auto client = clientAt(h, h.a.clients[0]);
  ASSERT_TRUE(client);
  const std::string target = endpoint(h.a.target, witness->port());
  const int forger = forgerIn(h.target, family, h.a.clients[0], client->port());
  ASSERT_GE(forger, 0);
  const auto relayAt = sockaddrOf(h.a.relayTarget, relay->port());
  ASSERT_GT(::sendto(forger, "forged", 6, 0, reinterpret_cast<const sockaddr*>(&relayAt),
                     family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)),
            0);
  ::close(forger);
  EXPECT_TRUE(log.waitFor(endpoint(h.a.clients[0], client->port()) + "->" + target +
                          ": the client's datagram came in on another interface than its route\n"))
      << log.text();
  EXPECT_TRUE(answeredAsItself(*client, h.a.clients[0], h.a.relay[0], relay->port(), "the real one"));
  // Once the client has its session, the same forgery is dropped too: it
  // would reach the target as the client, and its answer the client.
  const auto dropped = relay->stats().inDropped;
  const int again = forgerIn(h.target, family, h.a.clients[0], client->port());
  ASSERT_GE(again, 0);
  ASSERT_GT(::sendto(again, "forged again", 12, 0, reinterpret_cast<const sockaddr*>(&relayAt),
                     family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)),
            0);
  ::close(again);
  // Late answers to the exchange before, sent again while a neighbour's
  // address was asked, may come meanwhile; the forgery's may not.
  const std::string forgedAnswer = witnessed(endpoint(h.a.clients[0], client->port()), "forged again");
  for (int late = 0; late < 10; ++late) {
    const auto r = client->receive(300ms);
    if (!r) break;
    EXPECT_NE(r->data, forgedAnswer) << "the forgery reached the target as the client";
  }
  const auto s = relay->statsOnce([&](const udpproxy::Stats& s) { return s.inDropped > dropped; });
  EXPECT_EQ(s.inDropped, dropped + 1);
  EXPECT_EQ(s.dialFailed, 1u);
  EXPECT_EQ(s.created, 1u);
  EXPECT_TRUE(answeredAsItself(*client, h.a.clients[0], h.a.relay[0], relay->port(), "still the real one"));
}

// What the relay's host says of each source, as the socket of a session
// would be bound: only a unicast address it does not own, whose reply
// route, from where the datagram went, leaves by the interface it came in
// on, is sent as. Replies from the relay's second address are routed by
// their source to the target's link here, as a host with two uplinks
// routes each address's own.
TEST_P(TransparentFamily, OnlyAUnicastSourceReachedByItsOwnInterfaceIsSentAs) {
  const std::string v = family == AF_INET ? "" : "-6 ";
  ASSERT_TRUE(h.relay.ip(v + "route add " + (family == AF_INET ? "198.51.100.0/24" : "2001:db8:c::/64") +
                         " dev rt table 200") &&
              h.relay.ip(v + "rule add from " + h.a.relay[1] + " lookup 200"));
  const InNetns in(h.relay);
  ASSERT_TRUE(in.ok());
  udpproxy::Routes routes;
  ASSERT_TRUE(routes.ok());
  const int clientSide = static_cast<int>(::if_nametoindex("rc")),
            targetSide = static_cast<int>(::if_nametoindex("rt"));
  ASSERT_GT(clientSide, 0);
  struct Verdict {
    std::string ip;
    int arrivedOn;
    int due;
    int sentTo = 0;  // which of the relay's addresses, or -1 for not told
  };
  std::vector<Verdict> verdicts{{h.a.clients[0], clientSide, 0},
                                {h.a.clients[0], clientSide, 0, -1},
                                {h.a.clients[0], 0, udpproxy::errNoArrival},
                                {h.a.clients[0], targetSide, udpproxy::errOtherInterface},
                                {h.a.clients[0], clientSide, udpproxy::errOtherInterface, 1},  // its reply leaves by rt
                                {h.a.clients[0], targetSide, 0, 1},
                                {h.a.relay[1], clientSide, udpproxy::errOwnAddress},
                                {h.a.loopback, clientSide, udpproxy::errOwnAddress}};
  if (family == AF_INET) {
    verdicts.push_back({"198.51.100.255", clientSide, udpproxy::errNoUnicastRoute});  // the link's broadcast
    verdicts.push_back({"224.0.0.9", clientSide, udpproxy::errNoUnicastRoute});
    verdicts.push_back({"203.0.113.9", clientSide, udpproxy::errNoUnicastRoute});  // no route to it at all
  } else {
    verdicts.push_back({"ff02::9", clientSide, udpproxy::errNoUnicastRoute});
    verdicts.push_back({"fe80::9", clientSide, udpproxy::errNoUnicastRoute});  // its routes are one link's
  }
  for (const auto& v : verdicts) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const auto client = sockaddrOf(v.ip, 41001);
    udpproxy::ClientAddr where{};
    const auto at = sockaddrOf(h.a.relay[std::max(v.sentTo, 0)], 5300);
    std::memcpy(&where, &at, sizeof where);
    const udpproxy::Arrival arrival{
        reinterpret_cast<const sockaddr*>(&client),
        static_cast<socklen_t>(family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)),
        v.sentTo < 0 ? nullptr : &where, v.arrivedOn};
    EXPECT_EQ(udpproxy::bindAsClient(fd, family, arrival, routes), v.due)
        << v.ip << " in on " << v.arrivedOn << ", sent to " << v.sentTo;
    ::close(fd);
  }
}

// A client that sends from the port the relay listens on, on every address
// (a resolver asking from its own port 53): bound to the client's address,
// the session's socket shares that port with the listening sockets, with
// one loop as with several.
TEST_P(TransparentFamily, AClientFromTheRelaysOwnPortIsServedAsItself) {
  for (const unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(::testing::Message() << threads << " loops");
    auto options = transparent();
    options.threads = threads;
    auto relay = relayWith(options);
    ASSERT_TRUE(relay);
    std::unique_ptr<Udp> client;
    {
      const InNetns in(h.clients);
      ASSERT_TRUE(in.ok());
      client = std::make_unique<Udp>(family, h.a.clients[0], relay->port());
    }
    EXPECT_TRUE(answeredAsItself(*client, h.a.clients[0], h.a.relay[0], relay->port(), "from the same port"));
    EXPECT_EQ(relay->stats().dialFailed, 0u);
  }
}

// Only descriptors can run short: when one cannot be had, room is made as
// for a relay that holds ports, the longest idle of the sessions not yet
// established ending, and the newcomer is served as itself.
TEST_P(TransparentFamily, WithNoDescriptorLeftRoomIsMadeAndTheNewcomerServedAsItself) {
  const faults::Reset reset;
  auto options = transparent();
  options.sys = &faults::calls();
  auto relay = relayWith(options);
  ASSERT_TRUE(relay);
  std::vector<std::unique_ptr<Udp>> sockets;
  for (int i = 0; i < 4; ++i) {
    sockets.push_back(clientAt(h, h.a.clients[i % 2]));
    ASSERT_TRUE(sockets.back());
    if (i < 3) {
      ASSERT_TRUE(answeredAsItself(*sockets[i], h.a.clients[i % 2], h.a.relay[0], relay->port(), "early"));
    }
    std::this_thread::sleep_for(20ms);
  }
  faults::fail(faults::socketCall, EMFILE);
  EXPECT_TRUE(answeredAsItself(*sockets[3], h.a.clients[1], h.a.relay[0], relay->port(), "newcomer"));
  const auto s = relay->statsOnce([](const udpproxy::Stats& s) { return s.endedEarly >= 1; });
  EXPECT_GE(s.endedEarly, 1u);
  EXPECT_EQ(s.dialFailed, 0u);
  EXPECT_EQ(s.created, 4u);
}

// A restart keeps every session's socket, bound to its client, in the mode
// that made it; a mode changed across the restart closes the sockets made
// for the other, so that the target is told what the relay is set to tell
// it, and the clients are served anew.
TEST_P(TransparentFamily, ARestartKeepsTheSessionsOfItsModeAndClosesTheOthers) {
  using udpproxy::ClientAddress;
  struct Change {
    ClientAddress before, after;
    bool kept;
  };
  for (const auto [before, after, kept] : {Change{ClientAddress::transparent, ClientAddress::transparent, true},
                                           Change{ClientAddress::proxyV2, ClientAddress::proxyV2, true},
                                           Change{ClientAddress::transparent, ClientAddress::untold, false},
                                           Change{ClientAddress::untold, ClientAddress::transparent, false},
                                           Change{ClientAddress::proxyV2, ClientAddress::transparent, false}}) {
    SCOPED_TRACE(::testing::Message() << "from mode " << static_cast<int>(before) << " to " << static_cast<int>(after));
    std::vector<std::unique_ptr<Udp>> sockets;
    for (int i = 0; i < 4; ++i) sockets.push_back(clientAt(h, h.a.clients[i % 2]));
    auto options = transparent();
    options.clientAddress = before;
    int queue = -1;
    {
      auto first = relayWith(options);
      ASSERT_TRUE(first);
      for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(toldAs(before, *sockets[i], h.a.clients[i % 2], h.a.relay[0], first->port(), "before"));
      first->stop();
      auto sent = first->client().handOver();
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->sessions, 4u);
      queue = sent->socket;
    }
    options.clientAddress = after;
    options.handedIn.sessions = queue;
    CapturedStderr log;
    auto second = relayWith(options);
    ASSERT_TRUE(second);
    EXPECT_TRUE(log.waitFor(kept ? "took back 4 sessions, closed 0 sockets" : "took back 0 sessions, closed 4 sockets"))
        << log.text();
    for (int i = 0; i < 4; ++i)
      EXPECT_TRUE(toldAs(after, *sockets[i], h.a.clients[i % 2], h.a.relay[0], second->port(), "after"));
    const auto s = second->stats();
    EXPECT_EQ(s.created, kept ? 0u : 4u);
    EXPECT_EQ(s.dialFailed, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Family, TransparentFamily, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "Ipv4" : "Ipv6"; });

// An IPv4 target behind a dual-stack listen: an IPv4 client, at its mapped
// address on the listening socket, is sent as plain IPv4; an IPv6 client,
// whom an IPv4 socket cannot send as, is refused and told.
TEST(TransparentDualStack, AnIpv4ClientIsSentAsItselfAndAnIpv6OneRefused) {
  REQUIRE_NETNS();
  Hosts v4(AF_INET);
  ASSERT_TRUE(v4.ok);
  const auto& six = addressesOf(AF_INET6);
  ASSERT_TRUE(v4.relay.ip("addr add " + six.relay[0] + six.prefix + " dev rc nodad") &&
              v4.clients.ip("addr add " + six.clients[0] + six.prefix + " dev cr nodad"));
  std::unique_ptr<Witness> witness;
  {
    const InNetns in(v4.target);
    ASSERT_TRUE(in.ok());
    witness = std::make_unique<Witness>(AF_INET, v4.a.target);
  }
  ASSERT_TRUE(v4.returnRoute(Target::farMarked, witness->port()));
  std::this_thread::sleep_for(1s);
  CapturedStderr log;
  std::unique_ptr<Relay> relay;
  {
    const InNetns in(v4.relay);
    ASSERT_TRUE(in.ok());
    relay = std::make_unique<Relay>(":0", endpoint(v4.a.target, witness->port()), transparent());
  }
  auto client = clientAt(v4, v4.a.clients[0]);
  ASSERT_TRUE(client);
  EXPECT_TRUE(answeredAsItself(*client, v4.a.clients[0], v4.a.relay[0], relay->port(), "mapped"));
  std::unique_ptr<Udp> sixClient;
  {
    const InNetns in(v4.clients);
    ASSERT_TRUE(in.ok());
    sixClient = std::make_unique<Udp>(AF_INET6, six.clients[0]);
  }
  sixClient->sendTo("of the other family", six.relay[0], relay->port());
  EXPECT_FALSE(sixClient->receive(300ms));
  EXPECT_TRUE(log.waitFor(endpoint(six.clients[0], sixClient->port()) + "->" + endpoint(v4.a.target, witness->port()) +
                          ": Address family not supported by protocol\n"))
      << log.text();
  EXPECT_EQ(relay->stats().dialFailed, 1u);
}

// A datagram may come from port 0, which no socket can be bound to: the
// relay does not send as such a client rather than tell the target of a
// port the system chose.
TEST(TransparentBind, AClientOfPortZeroIsNotSentAs) {
  udpproxy::Routes routes;
  for (const int family : {AF_INET, AF_INET6}) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const auto client = sockaddrOf(family == AF_INET ? "198.51.100.9" : "2001:db8::9", 0);
    const udpproxy::Arrival arrival{
        reinterpret_cast<const sockaddr*>(&client),
        static_cast<socklen_t>(family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)), nullptr, 1};
    EXPECT_EQ(udpproxy::bindAsClient(fd, family, arrival, routes), EADDRNOTAVAIL);
    ::close(fd);
  }
}

}  // namespace
