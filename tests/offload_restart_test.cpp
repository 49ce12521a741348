// SPDX-License-Identifier: Apache-2.0
// A restart in the mode, handed over as the launcher hands over at SIGTERM,
// in this process and by the built relay under a stand-in for systemd:
// every client keeps its upstream port and the address it is answered from,
// the next relay's kernel relays its sessions and counts them, and while no
// relay runs no program left behind relays anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel.h"
#include "relay.h"
#include "supervisor.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// What the service manager keeps for the next process, as the launcher
// gives it: a copy of each listening socket as soon as the relay listens.
class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  ~Store() {
    for (const auto& l : listeners_) ::close(l.fd);
  }
  void attach(udpproxy::Options& o) {
    o.keepListener = [this](unsigned index, int fd) {
      const std::lock_guard lock(mutex_);
      listeners_.push_back({::fcntl(fd, F_DUPFD_CLOEXEC, 0), index});
    };
    // The copies go to the next process, which owns them: nothing to let go.
    o.release = [] {};
  }
  // The copies, for the next process's HandedIn::listeners.
  std::vector<udpproxy::HandedIn::Listener> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(listeners_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<udpproxy::HandedIn::Listener> listeners_;
};

// Gives the next relay, through `options`, what `store` kept of the last
// one and the queue of its sessions, and has `next` keep what it listens on.
void handIn(udpproxy::Options& options, Store& store, Store& next, int sessions) {
  next.attach(options);
  options.handedIn.listeners = store.take();
  options.handedIn.sessions = sessions;
}

// What a relay's figures should say.
struct Tally {
  uint64_t in = 0, out = 0, inBytes = 0, outBytes = 0;
  void add(const std::string& request, const std::string& reply) {
    ++in;
    ++out;
    inBytes += request.size();
    outBytes += reply.size();
  }
};

class KernelRestart : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_OFFLOAD();
    ASSERT_TRUE(enterNetns(host, in, "restart",
                           {"addr add 2001:db8::2/128 dev lo nodad", "addr add 2001:db8::3/128 dev lo nodad"}));
    to = destinations();
    target.emplace(family());
    for (std::size_t i = 0; i < to.size(); ++i) clients.emplace_back(family());
    upstream.resize(to.size());
  }
  void TearDown() override {
    clients.clear();
    target.reset();
    in.reset();
    host.reset();
  }
  int family() const { return GetParam(); }
  // Where the clients send: each to an address of its own, on a wildcard
  // listen, so that each reply's source tells whose it is.
  std::vector<std::string> destinations() const {
    return family() == AF_INET ? std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}
                               : std::vector<std::string>{"::1", "2001:db8::2", "2001:db8::3"};
  }
  std::string wildcard(uint16_t port) const {
    return (family() == AF_INET ? "0.0.0.0:" : "[::]:") + std::to_string(port);
  }
  std::string filters() const { return output("tc -n " + host->name() + " filter show dev lo ingress"); }

  // One datagram of client i to the relay at `port`, and its reply: the
  // first that reaches the target tells the client's upstream port, and
  // every one after comes from it; the reply comes from where the client
  // sent.
  void through(std::size_t i, const std::string& d, uint16_t port, Tally& tally) {
    SCOPED_TRACE(d + " of client " + std::to_string(i));
    const auto e = exchange(clients[i], to[i], port, *target, d, "re " + d);
    ASSERT_TRUE(e.atTarget) << "not relayed to the target";
    EXPECT_EQ(e.atTarget->data, d);
    if (!upstream[i]) upstream[i] = e.atTarget->port();
    EXPECT_EQ(e.atTarget->port(), *upstream[i]) << "from another upstream port";
    ASSERT_TRUE(e.reply) << "no reply";
    EXPECT_EQ(e.reply->data, "re " + d);
    EXPECT_EQ(ipText(e.reply->from), to[i]);
    EXPECT_EQ(e.reply->port(), port);
    tally.add(d, "re " + d);
  }

  // What each client sent while no relay ran ("between i") is relayed by
  // the next one's sockets, each through its session's socket, once.
  void relayWhatWaited(uint16_t port, Tally& after) {
    std::vector<bool> waited(clients.size());
    for (std::size_t n = 0; n < clients.size(); ++n) {
      const auto got = target->receive();
      ASSERT_TRUE(got) << "what waited was not relayed";
      std::size_t i = 0;
      while (i < clients.size() && got->data != "between " + std::to_string(i)) ++i;
      ASSERT_LT(i, clients.size()) << got->data;
      EXPECT_FALSE(waited[i]) << "twice: " << got->data;
      waited[i] = true;
      EXPECT_EQ(got->port(), *upstream[i]) << got->data;
      target->sendTo("re " + got->data, got->from);
      const auto reply = clients[i].receive();
      ASSERT_TRUE(reply) << got->data;
      EXPECT_EQ(reply->data, "re " + got->data);
      EXPECT_EQ(ipText(reply->from), to[i]);
      EXPECT_EQ(reply->port(), port);
      after.add(got->data, reply->data);
    }
    EXPECT_FALSE(target->receive(100ms)) << "more than what waited";
  }

  std::optional<Netns> host;
  std::optional<InNetns> in;
  std::vector<std::string> to;
  std::optional<Udp> target;  // answered by hand
  std::vector<Udp> clients;
  std::vector<std::optional<uint16_t>> upstream;
};

TEST_P(KernelRestart, TheNextRelayKeepsEverySessionInTheKernel) {
  Store store;
  auto options = udpproxy::Options{};
  options.offload = true;
  store.attach(options);
  std::optional<Relay> first;
  first.emplace(wildcard(0), target->address(), options);
  const uint16_t port = first->port();
  ASSERT_NE(filters().find("bpf"), std::string::npos) << "the first relay is not in the mode";
  // Two exchanges make each session and have the kernel learn both ways;
  // the third is the kernel's alone.
  Tally before;
  for (std::size_t i = 0; i < clients.size(); ++i)
    for (const std::string d : {"made", "learnt"}) ASSERT_NO_FATAL_FAILURE(through(i, d, port, before));
  first->stop();
  for (std::size_t i = 0; i < clients.size(); ++i) ASSERT_NO_FATAL_FAILURE(through(i, "first kernel", port, before));
  EXPECT_EQ(first->stats().in, before.in);
  EXPECT_EQ(first->stats().out, before.out);

  auto sent = first->client().handOver();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->sessions, clients.size());
  // The old relay goes, and its filters with it: what the clients send
  // meanwhile waits in the listening sockets the store keeps.
  first.reset();
  EXPECT_EQ(filters(), "") << "left attached by the relay that went";
  for (std::size_t i = 0; i < clients.size(); ++i) clients[i].sendTo("between " + std::to_string(i), to[i], port);
  EXPECT_FALSE(target->receive(300ms)) << "relayed while no relay runs";

  options = udpproxy::Options{};
  options.offload = true;
  Store next;
  handIn(options, store, next, sent->socket);
  Relay second(wildcard(port), target->address(), options);
  ::close(sent->socket);
  ASSERT_EQ(second.port(), port);
  EXPECT_EQ(second.stats().sessions, clients.size());
  Tally after;
  ASSERT_NO_FATAL_FAILURE(relayWhatWaited(port, after));
  // The next relay's kernel learns each way again, then relays alone.
  for (std::size_t i = 0; i < clients.size(); ++i) ASSERT_NO_FATAL_FAILURE(through(i, "relearnt", port, after));
  second.stop();
  for (const std::string d : {"next kernel", "and again"})
    for (std::size_t i = 0; i < clients.size(); ++i) ASSERT_NO_FATAL_FAILURE(through(i, d, port, after));
  // The figures are the next relay's own, the kernel's among them.
  const auto s = second.stats();
  EXPECT_EQ(s.created, 0u);
  EXPECT_EQ(s.sessions, clients.size());
  EXPECT_EQ(s.in, after.in);
  EXPECT_EQ(s.out, after.out);
  EXPECT_EQ(s.inBytes, after.inBytes);
  EXPECT_EQ(s.outBytes, after.outBytes);
  EXPECT_EQ(s.inDropped + s.outDropped, 0u);
}

// What the kernel alone relayed counts at the hand-over: a session busy
// only there since the sockets last saw it, past the idle limit ago, is
// handed over as busy and kept by the next relay, on its port; one that
// is as quiet to the kernel is let go.
TEST_P(KernelRestart, AHandOverCountsWhatTheKernelAloneRelayed) {
  FakeTime time;
  Store store;
  auto options = time.options();
  options.offload = true;
  // No sweep: only the hand-over, and the loader's own looks, read the
  // kernel's stamps.
  options.sweepInterval = std::chrono::hours(1);
  auto looks = std::make_shared<std::atomic<int>>(0);
  options.onKernelLook = [looks] { ++*looks; };
  store.attach(options);
  std::optional<Relay> first;
  first.emplace(wildcard(0), target->address(), options);
  const uint16_t port = first->port();
  Tally before;
  for (std::size_t i = 0; i < 2; ++i)
    for (const std::string d : {"made", "learnt"}) ASSERT_NO_FATAL_FAILURE(through(i, d, port, before));
  // The kernel's stamps of these read while the test's clock stands: the
  // kernel's own clock knows nothing of its jumps.
  const int from = looks->load();
  for (int i = 0; i < 100 && looks->load() < from + 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(looks->load(), from + 2);
  time.advance(200s);
  // Client 0 goes on with the loops stopped: the kernel's alone to see.
  first->stop();
  ASSERT_NO_FATAL_FAILURE(through(0, "kernel only", port, before));
  time.advance(150s);
  auto sent = first->client().handOver();
  ASSERT_TRUE(sent);
  first.reset();

  options = time.options();
  options.offload = true;
  options.sweepInterval = std::chrono::hours(1);
  Store next;
  handIn(options, store, next, sent->socket);
  Relay second(wildcard(port), target->address(), options);
  ::close(sent->socket);
  // 150 s idle in the kernel: kept; 350 s idle everywhere: let go.
  EXPECT_EQ(second.stats().sessions, 1u);
  Tally after;
  ASSERT_NO_FATAL_FAILURE(through(0, "after", port, after));
  const auto quiet = exchange(clients[1], to[1], port, *target, "back", "re back");
  ASSERT_TRUE(quiet.atTarget);
  EXPECT_NE(quiet.atTarget->port(), *upstream[1]) << "an idle session was kept";
  ASSERT_TRUE(quiet.reply);
}

// The built relay restarted as systemd restarts it: at SIGTERM it hands
// over and ends without its destructors, its guard then takes the filters
// away, and the next process, stopped by SIGSTOP once it has seen each way
// again, still relays every session, in the kernel, and counts it.
TEST_P(KernelRestart, TheBuiltRelayHandsOverAtSigtermAndTheNextRelaysInTheKernel) {
  const uint16_t port = 5310;  // the namespace is the test's own: nothing else is on it
  Supervisor supervisor;       // its socket in the namespace, where the relay finds it
  const auto env = relayEnv(wildcard(port), target->address(), {{"TARNWICK_OFFLOAD", "1"}});
  auto first = supervisor.start(TARNWICK_BINARY, env);
  ASSERT_TRUE(supervisor.waitReady()) << first->err();
  ASSERT_TRUE(first->waitForLog("offload on")) << first->err();
  Tally before;
  for (std::size_t i = 0; i < clients.size(); ++i)
    for (const std::string d : {"made", "learnt"}) ASSERT_NO_FATAL_FAILURE(through(i, d, port, before));
  first->kill(SIGTERM);
  EXPECT_EQ(first->wait(), 128 + SIGTERM) << first->err();
  EXPECT_NE(first->err().find("handed over 3 sessions\n"), std::string::npos) << first->err();
  // Its guard takes the filters away soon after.
  std::string left = filters();
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    left = filters();
  }
  EXPECT_EQ(left, "") << "left attached by the relay that went";
  for (std::size_t i = 0; i < clients.size(); ++i) clients[i].sendTo("between " + std::to_string(i), to[i], port);
  EXPECT_FALSE(target->receive(300ms)) << "relayed while no relay runs";

  auto next = supervisor.start(TARNWICK_BINARY, env);
  ASSERT_TRUE(supervisor.waitReady()) << next->err();
  ASSERT_TRUE(next->waitForLog("took back 3 sessions, closed 0 sockets")) << next->err();
  ASSERT_TRUE(next->waitForLog("offload on")) << next->err();
  Tally after;
  ASSERT_NO_FATAL_FAILURE(relayWhatWaited(port, after));
  for (std::size_t i = 0; i < clients.size(); ++i) ASSERT_NO_FATAL_FAILURE(through(i, "relearnt", port, after));
  // Stopped, the process reads nothing: what is relayed now is the kernel's.
  next->kill(SIGSTOP);
  for (std::size_t i = 0; i < clients.size(); ++i) ASSERT_NO_FATAL_FAILURE(through(i, "next kernel", port, after));
  next->kill(SIGCONT);
  const auto s = statsOf(*next);
  ASSERT_TRUE(s) << next->err();
  EXPECT_EQ(s->created, 0u);
  EXPECT_EQ(s->in, after.in);
  EXPECT_EQ(s->out, after.out);
  EXPECT_EQ(s->inBytes, after.inBytes);
  EXPECT_EQ(s->outBytes, after.outBytes);
  next->kill(SIGTERM);
  EXPECT_EQ(next->wait(), 128 + SIGTERM) << next->err();
}

INSTANTIATE_TEST_SUITE_P(Family, KernelRestart, ::testing::Values(AF_INET, AF_INET6), familyName);

}  // namespace
