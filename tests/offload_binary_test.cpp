// SPDX-License-Identifier: Apache-2.0
// The built relay in the mode: TARNWICK_OFFLOAD's values, the one line of
// the fallback without the capabilities, and what a crash leaves attached:
// nothing.
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kernel.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// The built relay in `ns`, through `ip netns exec`, after `prefix`.
Child relayIn(const Netns& ns, uint16_t port, const std::string& target, std::vector<std::string> prefix,
              const std::string& offload = "1") {
  // The command becomes "ip netns exec <name> <prefix...> <relay>". Both ip and a wrapper given as
  // prefix replace themselves by exec, so the child's pid ends up being the relay's own, which the
  // tests that kill it or list its children depend on.
  std::vector<std::string> args{"netns", "exec", ns.name()};
  args.insert(args.end(), prefix.begin(), prefix.end());
  args.push_back(TARNWICK_BINARY);
  return Child("/usr/sbin/ip", relayEnv("127.0.0.1:" + std::to_string(port), target, {{"TARNWICK_OFFLOAD", offload}}),
               args);
}

TEST(OffloadSetting, AnythingButOneZeroOrNothingIsRefused) {
  // " 1" is among them because the value is compared as it stands, with no blanks trimmed.
  for (const std::string bad : {"yes", "2", "true", " 1", "on"}) {
    SCOPED_TRACE(bad);
    Child c(TARNWICK_BINARY, relayEnv("127.0.0.1:0", "127.0.0.1:9", {{"TARNWICK_OFFLOAD", bad}}));
    EXPECT_EQ(c.wait(), 1);
    std::string line = "env TARNWICK_OFFLOAD ";
    line += bad;
    line += ": not 0 or 1";
    EXPECT_NE(c.err().find(line), std::string::npos) << c.err();
  }
}

// Each test gets a namespace of its own, so the fixed ports cannot clash with others on the
// machine, and whatever filter shows on its loopback comes from the relay under test.
class Built : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_OFFLOAD();
    host.emplace("built");
    ASSERT_TRUE(host->ok());
  }
  // An echo target and a client in the relay's namespace.
  void peersIn(std::optional<EchoTarget>& echo, std::optional<Udp>& client) {
    // A socket stays in the namespace it was opened in, so both are built while this guard is in
    // scope and go on working there after the thread has left.
    InNetns in(*host);
    ASSERT_TRUE(in.ok());
    echo.emplace(AF_INET);
    client.emplace(AF_INET);
  }
  std::optional<Netns> host;
};

TEST_F(Built, OffOrZeroLeavesTheSocketsAlone) {
  for (const std::string off : {"", "0"}) {
    Child c = relayIn(*host, 5301, "127.0.0.1:9", {}, off);
    ASSERT_TRUE(c.waitForLog("tarnwick initialized\n"));
    // Absence cannot be waited for: this leaves time for a late log line or filter to show up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(c.err().find("offload"), std::string::npos) << c.err();
    EXPECT_EQ(output("tc -n " + host->name() + " filter show dev lo ingress"), "");
  }
}

TEST_F(Built, ACrashLeavesNoFilterAttached) {
  Child c = relayIn(*host, 5302, "127.0.0.1:9", {});
  ASSERT_TRUE(c.waitForLog("offload on")) << c.err();
  const std::string show = "tc -n " + host->name() + " filter show dev lo ingress";
  // Seen attached first, so that the empty listing below means removed and not never there.
  EXPECT_NE(output(show).find("bpf"), std::string::npos);
  c.kill(SIGKILL);
  c.wait();
  // SIGKILL lets the relay clean up nothing itself, and the removal comes some time after its
  // death: look again every 20ms, for about 2 seconds at most.
  std::string left = output(show);
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    left = output(show);
  }
  EXPECT_EQ(left, "") << "left attached after kill -9";
}

// The children of process `parent`, from /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is then passed over.
    if (!std::getline(stat, line)) continue;
    // The name in parentheses may itself hold blanks and parentheses, so the last one ends it: "12
    // (a) b) S 7 ..." leaves "S 7 ...", state S and parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) found.push_back(std::stoi(name));
  }
  return found;
}

TEST_F(Built, WithItsGuardKilledTooWhatIsLeftAttachedRelaysNothing) {
  std::optional<EchoTarget> echo;
  std::optional<Udp> client;
  ASSERT_NO_FATAL_FAILURE(peersIn(echo, client));
  Child c = relayIn(*host, 5304, echo->address(), {});
  ASSERT_TRUE(c.waitForLog("offload on")) << c.err();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(roundTrip(*client, 5304));
  // The guard has to die before the relay, or it would outlive it and take the filter away.
  // Exactly one child is expected, so there is no doubt which process is the guard.
  const auto guards = childrenOf(c.pid());
  ASSERT_EQ(guards.size(), 1u);
  ::kill(guards[0], SIGKILL);
  c.kill(SIGKILL);
  c.wait();
  // Still attached, so the silence checked next is the program's own doing.
  EXPECT_NE(output("tc -n " + host->name() + " filter show dev lo ingress").find("bpf"), std::string::npos);
  client->sendTo("ping", "127.0.0.1", 5304);
  EXPECT_FALSE(client->receive(300ms)) << "relayed after the relay was gone";
}

TEST_F(Built, WithoutTheCapabilitiesTheSocketsServeAndSaySoOnce) {
  std::optional<EchoTarget> echo;
  std::optional<Udp> client;
  ASSERT_NO_FATAL_FAILURE(peersIn(echo, client));
  // Still root, the relay cannot regain at exec what has left the bounding set. sys_admin goes
  // too, since the kernel accepts it in place of bpf and perfmon.
  Child c = relayIn(*host, 5303, echo->address(),
                    {"/usr/bin/setpriv", "--bounding-set=-bpf,-net_admin,-sys_admin,-perfmon", "--"});
  ASSERT_TRUE(c.waitForLog("tarnwick initialized\n")) << c.err();
  ASSERT_TRUE(roundTrip(*client, 5303)) << c.err();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(roundTrip(*client, 5303));
  ASSERT_TRUE(c.waitForLog("offload off, relaying by sockets alone: cannot load the BPF program")) << c.err();
  // The capabilities are what it lacks, not a program the kernel refuses.
  EXPECT_NE(c.err().find("(it needs CAP_BPF and CAP_NET_ADMIN)\n"), std::string::npos) << c.err();
  // Counted after four round trips, so a line repeated for each datagram or session would show.
  std::size_t lines = 0;
  for (const auto& m : messages(c.err())) lines += m.starts_with("offload");
  EXPECT_EQ(lines, 1u) << c.err();
  EXPECT_EQ(output("tc -n " + host->name() + " filter show dev lo ingress"), "");
}

// With CAP_BPF and CAP_NET_ADMIN alone, as the unit's drop-in grants them,
// the kernel's verifier takes the program (6.1's is stricter with them than
// with CAP_PERFMON besides), and the kernel relays with the relay stopped.
TEST_F(Built, WithCapBpfAndNetAdminAloneTheKernelRelays) {
  std::optional<EchoTarget> echo;
  std::optional<Udp> client;
  ASSERT_NO_FATAL_FAILURE(peersIn(echo, client));
  Child c = relayIn(*host, 5305, echo->address(), {"/usr/bin/setpriv", "--bounding-set=-all,+bpf,+net_admin", "--"});
  ASSERT_TRUE(c.waitForLog("offload on")) << c.err();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(roundTrip(*client, 5305)) << c.err();
  // Entered by the relay's own thread a moment after the session was made.
  std::this_thread::sleep_for(200ms);
  c.kill(SIGSTOP);
  const auto alone = roundTrip(*client, 5305, 5);
  c.kill(SIGCONT);
  EXPECT_TRUE(alone) << "nothing relayed with the relay stopped: " << c.err();
  c.kill(SIGKILL);
  c.wait();
}

}  // namespace
