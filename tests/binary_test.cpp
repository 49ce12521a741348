// SPDX-License-Identifier: Apache-2.0
// The built program, as an operator runs it: start-up, its fatal lines and
// exit status, relaying, and running out of descriptors.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

const std::string binary = TARNWICK_BINARY;

struct Startup {
  std::string name;
  std::map<std::string, std::string> env;
  std::vector<std::string> log;  // every message, in order
  friend void PrintTo(const Startup& s, std::ostream* os) { *os << s.name; }
};

class StartupFailure : public ::testing::TestWithParam<Startup> {};

TEST_P(StartupFailure, LogsOneFatalLineAndExitsWithOne) {
  Child child(binary, GetParam().env);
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
                {"lookup  127.0.0.1: no such host"}}),
    [](const auto& info) { return info.param.name; });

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

TEST(Binary, OutOfDescriptorsEachNewClientDatagramLogsOneDialFailure) {
  EchoTarget target(AF_INET);
  const std::string dialFailure = "dial udp " + target.address() + ": Too many open files";
  // A hard limit too, so that the program cannot raise it; two cores, so
  // that its event loops take a known few of the descriptors.
  RelayChild relay(binary, target.address(), {.openFiles = 16, .cpus = 2});
  ASSERT_TRUE(relay.started());
  Child& child = relay.child;
  const uint16_t port = relay.port();

  std::vector<Udp> served;
  served.emplace_back(AF_INET);
  ASSERT_TRUE(roundTrip(served.back(), port));
  // Take clients on until the relay has no descriptor left for one more.
  auto refused = takeClientsUntilRefused(port, served);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(child.waitForLog(dialFailure));
  auto dialFailures = [&] {
    auto m = messages(child.err());
    return std::count(m.begin(), m.end(), dialFailure);
  };
  const auto before = dialFailures();
  for (int i = 0; i < 3; ++i) refused->sendTo("ping", "127.0.0.1", port);
  for (int i = 0; i < 100 && dialFailures() < before + 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dialFailures(), before + 3);
  EXPECT_FALSE(refused->receive(100ms));
  // Everyone already served still is.
  for (const auto& c : served) EXPECT_TRUE(roundTrip(c, port));
  for (const auto& m : messages(child.err())) EXPECT_TRUE(m == "tarnwick initialized" || m == dialFailure) << m;
}

}  // namespace
