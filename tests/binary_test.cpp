// SPDX-License-Identifier: Apache-2.0
// The built program, as an operator runs it: start-up, its fatal lines and
// exit status, the engines it serves with, relaying, and running out of
// descriptors.
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scraper.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

const std::string binary = TARNWICK_BINARY;

// io_uring_setup refused as a seccomp filter refuses it: with EPERM, or
// with ENOSYS as podman's default profile does.
const RefusedCall noRingPermitted{__NR_io_uring_setup, EPERM};
const RefusedCall noRingCall{__NR_io_uring_setup, ENOSYS};

struct Startup {
  std::string name;
  std::map<std::string, std::string> env;
  std::vector<std::string> log;  // every message, in order
  std::optional<RefusedCall> refused{};
  friend void PrintTo(const Startup& s, std::ostream* os) { *os << s.name; }
};

class StartupFailure : public ::testing::TestWithParam<Startup> {};

TEST_P(StartupFailure, LogsOneFatalLineAndExitsWithOne) {
  Child child(binary, GetParam().env, {}, std::nullopt, std::nullopt, nullptr, GetParam().refused);
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(messages(child.err()), GetParam().log);
  EXPECT_EQ(child.out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Env, StartupFailure,
    ::testing::Values(
        Startup{"NothingSet", {}, {"env TARNWICK_TARGET required"}},
        Startup{"OnlyPortSet", {{"TARNWICK_PORT", "127.0.0.1:0"}}, {"env TARNWICK_TARGET required"}},
        Startup{"BothEmpty", {{"TARNWICK_TARGET", ""}, {"TARNWICK_PORT", ""}}, {"env TARNWICK_TARGET required"}},
        Startup{
            "PortEmpty", {{"TARNWICK_TARGET", "127.0.0.1:53"}, {"TARNWICK_PORT", ""}}, {"env TARNWICK_PORT required"}},
        Startup{"PortUnset", {{"TARNWICK_TARGET", "127.0.0.1:53"}}, {"env TARNWICK_PORT required"}},
        Startup{"BarePort",
                {{"TARNWICK_TARGET", "127.0.0.1:53"}, {"TARNWICK_PORT", "9000"}},
                {"address 9000: missing port in address"}},
        Startup{"ListenAddressFirst",
                {{"TARNWICK_TARGET", "nonsense"}, {"TARNWICK_PORT", "also nonsense"}},
                {"address also nonsense: missing port in address"}},
        Startup{"BadTarget",
                {{"TARNWICK_TARGET", "127.0.0.1:65536"}, {"TARNWICK_PORT", "127.0.0.1:0"}},
                {"address 127.0.0.1:65536: invalid port"}},
        Startup{"NoSuchZone",
                {{"TARNWICK_TARGET", "[fe80::1%nosuchif0]:53"}, {"TARNWICK_PORT", "127.0.0.1:0"}},
                {"address [fe80::1%nosuchif0]:53: no such network interface nosuchif0"}},
        Startup{"NotTrimmed",
                {{"TARNWICK_TARGET", "127.0.0.1:53"}, {"TARNWICK_PORT", " 127.0.0.1:0"}},
                {"lookup  127.0.0.1: no such host"}},
        // A mode misspelt is refused before the relay binds: its target would
        // be told nothing, or not what it expects.
        Startup{"ClientAddressUnknown",
                {{"TARNWICK_TARGET", "127.0.0.1:53"},
                 {"TARNWICK_PORT", "127.0.0.1:0"},
                 {"TARNWICK_CLIENT_ADDRESS", "PROXY-V2"}},
                {"env TARNWICK_CLIENT_ADDRESS PROXY-V2: not proxy-v2 or transparent"}},
        Startup{"ClientAddressBeforeAddresses",
                {{"TARNWICK_TARGET", "nonsense"},
                 {"TARNWICK_PORT", "127.0.0.1:0"},
                 {"TARNWICK_CLIENT_ADDRESS", "proxy-v1"}},
                {"env TARNWICK_CLIENT_ADDRESS proxy-v1: not proxy-v2 or transparent"}},
        Startup{"ClientAddressTransparentCased",
                {{"TARNWICK_TARGET", "127.0.0.1:53"},
                 {"TARNWICK_PORT", "127.0.0.1:0"},
                 {"TARNWICK_CLIENT_ADDRESS", "Transparent"}},
                {"env TARNWICK_CLIENT_ADDRESS Transparent: not proxy-v2 or transparent"}},
        Startup{"EngineUnknown",
                {{"TARNWICK_TARGET", "127.0.0.1:53"}, {"TARNWICK_PORT", "127.0.0.1:0"}, {"TARNWICK_ENGINE", "uring"}},
                {"env TARNWICK_ENGINE uring: not auto, epoll or io_uring"}},
        Startup{"EngineCased",
                {{"TARNWICK_TARGET", "127.0.0.1:53"}, {"TARNWICK_PORT", "127.0.0.1:0"}, {"TARNWICK_ENGINE", "EPOLL"}},
                {"env TARNWICK_ENGINE EPOLL: not auto, epoll or io_uring"}},
        Startup{"EngineBeforeAddresses",
                {{"TARNWICK_TARGET", "nonsense"}, {"TARNWICK_PORT", "127.0.0.1:0"}, {"TARNWICK_ENGINE", "io-uring"}},
                {"env TARNWICK_ENGINE io-uring: not auto, epoll or io_uring"}},
        // A forced engine that cannot run fails the start.
        Startup{
            "IoUringForcedNotPermitted",
            {{"TARNWICK_TARGET", "127.0.0.1:53"}, {"TARNWICK_PORT", "127.0.0.1:0"}, {"TARNWICK_ENGINE", "io_uring"}},
            {"env TARNWICK_ENGINE io_uring: io_uring_setup: Operation not permitted"},
            noRingPermitted},
        Startup{
            "IoUringForcedNoSuchCall",
            {{"TARNWICK_TARGET", "127.0.0.1:53"}, {"TARNWICK_PORT", "127.0.0.1:0"}, {"TARNWICK_ENGINE", "io_uring"}},
            {"env TARNWICK_ENGINE io_uring: io_uring_setup: Function not implemented"},
            noRingCall}),
    [](const auto& info) { return info.param.name; });

// Whether this host lets a process make a ring at all, on a kernel with
// multishot receives (6.0): where not, the relay cannot serve on one.
bool ringsHere() {
  utsname u{};
  if (::uname(&u) != 0 || std::atoi(u.release) < 6) return false;
  io_uring_params p{};
  const long fd = ::syscall(__NR_io_uring_setup, 1, &p);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

struct Engine {
  std::string name;
  std::string asked;  // TARNWICK_ENGINE
  std::optional<RefusedCall> refused;
  std::string served;                 // the engine the metrics tell
  std::vector<std::string> refusals;  // what the log says of it, before "tarnwick initialized"
  friend void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }
};

class Engines : public ::testing::TestWithParam<Engine> {};

// Each engine, asked for or chosen, relays, and the metrics name the one
// that serves.
TEST_P(Engines, ServeAndAreNamedInTheMetrics) {
  const auto& e = GetParam();
  if (e.served == "io_uring" && !ringsHere()) GTEST_SKIP() << "io_uring is not to be had on this host";
  EchoTarget target(AF_INET);
  RelayChild relay(
      binary, target.address(),
      {.env = {{"TARNWICK_ENGINE", e.asked}, {"TARNWICK_METRICS", "127.0.0.1:0"}}, .cpus = 2, .refused = e.refused});
  ASSERT_TRUE(relay.started()) << relay.child.err();
  ASSERT_TRUE(relay.child.waitForLog("metrics listening on tcp ")) << relay.child.err();
  std::optional<uint16_t> metrics;
  for (int i = 0; i < 50 && !metrics; ++i) {
    metrics = scraper::listeningPort(relay.child.err());
    if (!metrics) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(metrics);
  Udp client(AF_INET);
  const auto reply = roundTrip(client, relay.port(), 50);  // until the socket is open
  ASSERT_TRUE(reply) << relay.child.err();
  const auto scraped = scraper::get("127.0.0.1", *metrics);
  ASSERT_TRUE(scraped);
  const std::string other = e.served == "epoll" ? "io_uring" : "epoll";
  EXPECT_NE(scraped->body.find("\ntarnwick_engine_info{engine=\"" + e.served + "\"} 1\n"), std::string::npos)
      << scraped->body;
  EXPECT_EQ(scraped->body.find("engine=\"" + other + "\""), std::string::npos);
  auto expected = e.refusals;
  expected.push_back("tarnwick initialized");
  expected.push_back("metrics listening on tcp 127.0.0.1:" + std::to_string(*metrics));
  EXPECT_EQ(messages(relay.child.err()), expected);
}

INSTANTIATE_TEST_SUITE_P(Asked, Engines,
                         ::testing::Values(Engine{"Epoll", "epoll", std::nullopt, "epoll", {}},
                                           Engine{"IoUring", "io_uring", std::nullopt, "io_uring", {}},
                                           // The relay's own choice is epoll, which never tries
                                           // io_uring: where that is refused, not a word of it.
                                           Engine{"Auto", "auto", std::nullopt, "epoll", {}},
                                           Engine{"Unset", "", std::nullopt, "epoll", {}},
                                           Engine{"EpollWhereIoUringIsRefused", "epoll", noRingPermitted, "epoll", {}},
                                           Engine{"AutoWhereIoUringIsRefused", "auto", noRingPermitted, "epoll", {}},
                                           Engine{"UnsetWhereIoUringIsNoCall", "", noRingCall, "epoll", {}}),
                         [](const auto& info) { return info.param.name; });

// Sending as the clients without the capability it takes: refused at the
// start, not by every session later, and never served as the relay's own
// address instead. As root, the capabilities are dropped for the child.
TEST(StartupFailureTransparent, WithoutTheCapabilityLogsOneFatalLineAndExitsWithOne) {
  const std::map<std::string, std::string> env{{"TARNWICK_TARGET", "127.0.0.1:53"},
                                               {"TARNWICK_PORT", "127.0.0.1:0"},
                                               {"TARNWICK_CLIENT_ADDRESS", "transparent"}};
  const bool root = ::geteuid() == 0;
  if (root && std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is not installed";
  Child child(
      root ? "/usr/bin/setpriv" : binary, env,
      root ? std::vector<std::string>{"--bounding-set=-net_admin,-net_raw", binary} : std::vector<std::string>{});
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(
      messages(child.err()),
      std::vector<std::string>{
          "env TARNWICK_CLIENT_ADDRESS transparent: needs CAP_NET_RAW or CAP_NET_ADMIN (Operation not permitted)"});
}

// Hostile texts in either variable: one clear fatal line and exit status 1,
// or a relay that runs where the text is valid. None may crash or hang it.
struct Hostile {
  std::string name;
  std::string port, target;
  std::vector<std::string> log;  // the messages; {"tarnwick initialized"} for a relay that runs
  friend void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }
};

class HostileEnv : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileEnv, FailsCleanlyOrRuns) {
  const auto& h = GetParam();
  Child child(binary, {{"TARNWICK_PORT", h.port}, {"TARNWICK_TARGET", h.target}});
  if (h.log == std::vector<std::string>{"tarnwick initialized"}) {
    ASSERT_TRUE(child.waitForLog("tarnwick initialized\n"));
    EXPECT_FALSE(child.wait(300ms)) << child.err();  // still running
  } else {
    EXPECT_EQ(child.wait(), 1);
  }
  EXPECT_EQ(messages(child.err()), h.log);
}

const std::string ok = "127.0.0.1:0";
const std::string longHost(300, 'h');
const std::string hugeValue(100 * 1024, 'a');  // about the most one variable can carry through exec

INSTANTIATE_TEST_SUITE_P(
    Texts, HostileEnv,
    ::testing::Values(
        Hostile{"EmptyHostAndPortListen", ":", "127.0.0.1:9", {"tarnwick initialized"}},
        Hostile{"EmptyHostAndPortTarget", ok, ":", {"tarnwick initialized"}},
        Hostile{"TooManyColons", "::1:53", ok, {"address ::1:53: too many colons in address"}},
        Hostile{"UnclosedBracket", "[::1", ok, {"address [::1: missing ']' in address"}},
        Hostile{"UnopenedBracket", ok, "::1]:53", {"address ::1]:53: too many colons in address"}},
        Hostile{"ZoneTarget", ok, "[fe80::1%lo]:53", {"tarnwick initialized"}},
        Hostile{"ZoneListenNotLocal",
                "[fe80::1%lo]:0",
                ok,
                {"tarnwick initialized", "listen udp [fe80::1%lo]:0: Cannot assign requested address"}},
        Hostile{"NegativePort", "127.0.0.1:-1", ok, {"address 127.0.0.1:-1: invalid port"}},
        Hostile{"PortTooLarge", ok, "127.0.0.1:65536", {"address 127.0.0.1:65536: invalid port"}},
        Hostile{"HexPort", ok, "127.0.0.1:0x35", {"address 127.0.0.1:0x35: unknown port"}},
        Hostile{"LeadingZeroPort", ok, "127.0.0.1:053", {"tarnwick initialized"}},
        Hostile{"ServiceName", ok, "127.0.0.1:domain", {"tarnwick initialized"}},
        Hostile{"UnknownService", ok, "127.0.0.1:no-such-service", {"address 127.0.0.1:no-such-service: unknown port"}},
        Hostile{"LongHost", longHost + ":53", ok, {"lookup " + longHost + ": no such host"}},
        Hostile{"HugeValue", hugeValue, ok, {"address " + hugeValue + ": missing port in address"}},
        Hostile{"NotUtf8", ok, "\xff\xfe\x80:53", {"lookup \xff\xfe\x80: no such host"}},
        Hostile{"EmbeddedSpace", "127.0.0.1 :0", ok, {"lookup 127.0.0.1 : no such host"}},
        Hostile{"ControlCharacters",
                ok,
                "127.0.0.1\n\x1b[2J:53",
                {"address 127.0.0.1\\x0a\\x1b[2J:53: unexpected '[' in address"}}),
    [](const auto& info) { return info.param.name; });

TEST(Binary, ListenFailureComesAfterInitialized) {
  Udp taken(AF_INET);
  Child child(binary, relayEnv(taken.address(), "127.0.0.1:53"));
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(messages(child.err()), (std::vector<std::string>{"tarnwick initialized", "listen udp " + taken.address() +
                                                                                         ": Address already in use"}));
}

class BinaryRelay : public ::testing::TestWithParam<int> {};

TEST_P(BinaryRelay, RelaysAndIgnoresArguments) {
  const int family = GetParam();
  EchoTarget target(family);
  RelayChild relay(binary, target.address(), {.host = loopback(family), .family = family, .args = {"--help", "-v"}});
  ASSERT_TRUE(relay.started());
  Child& child = relay.child;
  Udp client(family);
  const auto reply = roundTrip(client, relay.port(), 50, loopback(family));  // until the socket is open
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->port(), relay.port());
  EXPECT_EQ(messages(child.err()), std::vector<std::string>{"tarnwick initialized"});
  EXPECT_EQ(child.out(), "");
  // It stops only when killed, with the signal's own status.
  child.kill(SIGTERM);
  EXPECT_EQ(child.wait(), 128 + SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Families, BinaryRelay, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

// A hard limit too, so that the program cannot raise it; one core, so that
// one event loop serves every client and each session ended to make room
// is one of its own.
RelaySetup fewDescriptors(rlim_t openFiles) { return {.openFiles = openFiles, .cpus = 1}; }

TEST(Binary, OutOfDescriptorsNewClientsAreServedAndTheEstablishedClientKeepsItsSession) {
  // Answered by hand, so that the test sees which upstream port each
  // datagram comes from.
  Udp target(AF_INET);
  RelayChild relay(binary, target.address(), fewDescriptors(16));
  ASSERT_TRUE(relay.started());
  const uint16_t port = relay.port();
  Udp established(AF_INET);
  const auto upstream = relayedThrough(target, established, port, 50, 100ms);  // until it listens
  ASSERT_TRUE(upstream);
  // A ping sent again while the first was still on its way is no answer
  // to what follows.
  for (int i = 0; i < 10 && target.receive(200ms); ++i) {
  }
  // Established: answered, and still talking seconds after it began.
  std::this_thread::sleep_for(2100ms);
  ASSERT_EQ(relayedThrough(target, established, port), upstream);
  // Far more one-datagram clients than the limit leaves room for, one after
  // another: each is served on its first datagram, and the established
  // client, between them, on the session it had.
  constexpr int oneShots = 30;
  for (int i = 0; i < oneShots; ++i) {
    Udp once(AF_INET);
    EXPECT_TRUE(relayedThrough(target, once, port)) << i;
    EXPECT_EQ(relayedThrough(target, established, port), upstream) << i;
  }
  const auto f = relay.stats();
  ASSERT_TRUE(f);
  // Room was made by ending sessions, and never for want of it was a
  // datagram dropped.
  EXPECT_EQ(f->created, oneShots + 1u) << udpproxy::statsLine(*f);
  EXPECT_EQ(f->created, f->sessions + f->endedEarly) << udpproxy::statsLine(*f);
  // No more than 16 sessions fit in 16 descriptors.
  EXPECT_GE(f->endedEarly, oneShots + 1u - 16u) << udpproxy::statsLine(*f);
  EXPECT_EQ(f->dialFailed + f->inDropped + f->outDropped + f->pruned, 0u) << udpproxy::statsLine(*f);
  EXPECT_EQ(f->out, f->in) << udpproxy::statsLine(*f);
  // The log tells of the sessions ended, a while after.
  for (int i = 0; i < 150 && toldEndedEarly(messages(relay.child.err())) < f->endedEarly; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(toldEndedEarly(messages(relay.child.err())), f->endedEarly);
  const auto m = messages(relay.child.err());
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.front(), "tarnwick initialized");
  for (std::size_t i = 1; i < m.size(); ++i)
    EXPECT_TRUE(m[i].starts_with("stats ") ||
                (m[i].starts_with("ended ") &&
                 m[i].ends_with(" sessions early to make room for new clients: no descriptor left")))
        << m[i];
}

TEST(Binary, OutOfDescriptorsWithNoSessionToEndEachNewClientDatagramLogsOneDialFailure) {
  EchoTarget target(AF_INET);
  const std::string dialFailure = "dial udp " + target.address() + ": Too many open files";
  auto dialFailures = [&](RelayChild& r) {
    const auto m = messages(r.child.err());
    return std::count(m.begin(), m.end(), dialFailure);
  };
  // The highest limit at which the relay runs with no descriptor for even
  // one session, looked for downward: its first client finds the table
  // empty, and nothing to end.
  std::optional<RelayChild> relay;
  std::optional<Udp> client;
  for (rlim_t limit = 16; limit >= 4 && !client; --limit) {
    relay.reset();
    relay.emplace(binary, target.address(), fewDescriptors(limit));
    ASSERT_TRUE(relay->started()) << limit;
    Udp probe(AF_INET);
    bool served = false;
    for (int i = 0; i < 50 && !served && dialFailures(*relay) == 0; ++i) {  // until it listens
      probe.sendTo("ping", "127.0.0.1", relay->port());
      served = probe.receive(100ms).has_value();
    }
    // Refused with a dial failure, as wanted. A sanitized build may also
    // stop at a limit that leaves its own checks no descriptor (UBSan's
    // look at an object's type opens a pipe): the search goes on below it.
    if (!served && dialFailures(*relay) > 0) client.emplace(std::move(probe));
  }
  ASSERT_TRUE(client);
  ASSERT_TRUE(relay->child.waitForLog(dialFailure));
  const auto before = dialFailures(*relay);
  for (int i = 0; i < 3; ++i) client->sendTo("ping", "127.0.0.1", relay->port());
  for (int i = 0; i < 100 && dialFailures(*relay) < before + 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dialFailures(*relay), before + 3);
  EXPECT_FALSE(client->receive(100ms));
  const auto f = relay->stats();
  ASSERT_TRUE(f);
  // Each datagram was one dial failure and one datagram dropped; nothing
  // was made, and so nothing ended.
  EXPECT_EQ(f->dialFailed, static_cast<uint64_t>(before + 3)) << udpproxy::statsLine(*f);
  EXPECT_EQ(f->inDropped, f->dialFailed) << udpproxy::statsLine(*f);
  EXPECT_EQ(f->created + f->sessions + f->endedEarly + f->in + f->out, 0u) << udpproxy::statsLine(*f);
  for (const auto& m : messages(relay->child.err()))
    EXPECT_TRUE(m == "tarnwick initialized" || m == dialFailure || m.starts_with("stats ")) << m;
}

}  // namespace
