// SPDX-License-Identifier: Apache-2.0
// The built program under a hostile standard error or none at all: a log
// reader that has gone, one that has stopped reading, and descriptors 0-2
// closed at exec. The relay relays through all of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

const std::string binary = TARNWICK_BINARY;

// /dev/null, for the descriptors a test does not look at.
class DevNull {
 public:
  DevNull() : fd_(::open("/dev/null", O_RDWR | O_CLOEXEC)) {}
  DevNull(const DevNull&) = delete;
  ~DevNull() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A relay whose target goes away for a while, on one core, so that one
// event loop reads every datagram in the order sent: each datagram relayed
// meanwhile is refused, and logged in one line. Back on its port, the
// target answers every client again.
class RefusingRelay {
 public:
  explicit RefusingRelay(int stderrFd)
      // Below the system's own range, so that the port is still free when
      // the target comes back to it.
      : targetPort_(freePort(AF_INET)),
        port_(freePort(AF_INET)),
        child_(binary, relayEnv(hostPort(AF_INET, port_), hostPort(AF_INET, targetPort_)),
               {null_.fd(), null_.fd(), stderrFd}, std::nullopt, 1) {
    target_.emplace(AF_INET, targetPort_);
    for (int i = 0; i < 4; ++i) clients_.emplace_back(AF_INET);
  }

  // Serves each client once, then the target goes; false when one was not
  // served.
  bool serveThenLoseTheTarget() {
    for (const auto& c : clients_)
      if (!roundTrip(c, port_, 50)) return false;  // the first until the socket is open
    target_.reset();
    return true;
  }
  // Datagrams of the first client to the target that is away: one refused,
  // and one line, each. Paced below the system's limit of port unreachable
  // replies (by default 1,000 a second, in bursts of 50, even on loopback),
  // so that none goes without its refusal.
  void makeItLog(int lines) {
    for (int i = 0; i < lines; ++i) {
      clients_.front().sendTo("ping", "127.0.0.1", port_);
      std::this_thread::sleep_for(2ms);
    }
  }
  // The target back on its port: each client gets its answer, and so the
  // datagrams sent before have been read, and their refusals logged.
  bool allServed() {
    target_.emplace(AF_INET, targetPort_);
    return std::all_of(clients_.begin(), clients_.end(), [&](const Udp& c) { return roundTrip(c, port_).has_value(); });
  }
  bool running() { return child_.running(); }
  // Whether a message tells of a datagram refused by the target that is
  // away.
  bool refusal(const std::string& m) const {
    const std::string upstream = "udp " + loopback(AF_INET) + ":";
    return (m.starts_with("read " + upstream) || m.starts_with("write " + upstream)) &&
           m.ends_with("->" + hostPort(AF_INET, targetPort_) + ": Connection refused");
  }

 private:
  DevNull null_;
  uint16_t targetPort_;
  std::optional<EchoTarget> target_;
  uint16_t port_;
  BareChild child_;
  std::vector<Udp> clients_;
};

TEST(Hostile, AReaderThatHasGoneCostsLinesNotTheRelay) {
  StuckPipe pipe;
  pipe.closeReadEnd();
  RefusingRelay relay(pipe.writeEnd());
  ASSERT_TRUE(relay.serveThenLoseTheTarget());  // it logged "tarnwick initialized"
  relay.makeItLog(100);
  EXPECT_TRUE(relay.allServed());
  EXPECT_TRUE(relay.running());
}

TEST(Hostile, AReaderThatHasStoppedHoldsUpNoClient) {
  StuckPipe pipe;
  RefusingRelay relay(pipe.writeEnd());
  ASSERT_TRUE(relay.serveThenLoseTheTarget());
  // Lines of about 80 bytes: nearly twice what the log holds.
  relay.makeItLog(1500);
  EXPECT_TRUE(relay.allServed());
  EXPECT_TRUE(relay.running());
  // Once read again, the log is whole lines, then what it dropped.
  const auto m = messages(pipe.readUntil(" lines\n", 30s));
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m.front(), "tarnwick initialized");
  for (std::size_t i = 1; i + 1 < m.size(); ++i) EXPECT_TRUE(relay.refusal(m[i])) << i << ": " << m[i];
  EXPECT_TRUE(m.back().starts_with("log dropped ") && m.back().ends_with(" lines")) << m.back();
}

TEST(Hostile, ClosedStandardDescriptorsAreNotTheRelaysSockets) {
  // Below the system's own range, so that the port is still free when the
  // target comes back to it.
  const uint16_t targetPort = freePort(AF_INET);
  Udp target(AF_INET, "", targetPort);
  const uint16_t port = freePort(AF_INET);
  BareChild child(binary, relayEnv(hostPort(AF_INET, port), target.address()), {-1, -1, -1});
  Udp client(AF_INET);
  // The target sees the clients' datagrams and nothing else, and answers.
  auto relayed = [&](Udp& to) {
    for (int i = 0; i < 50; ++i) {
      client.sendTo("ping", "127.0.0.1", port);
      if (auto got = to.receive(100ms)) {
        if (got->data != "ping") return false;
        to.sendTo("pong", got->from);
        auto reply = client.receive();
        return reply && reply->data == "pong";
      }
    }
    return false;
  };
  ASSERT_TRUE(relayed(target));
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(child.descriptor(fd), "/dev/null") << fd;
  // The target goes away: the session's socket is refused, and the relay
  // logs it. Back on its port, the target again sees the pings alone.
  { Udp gone = std::move(target); }
  std::optional<Udp> back;
  for (int i = 0; i < 5; ++i) {
    client.sendTo("ping", "127.0.0.1", port);
    std::this_thread::sleep_for(20ms);
  }
  back.emplace(AF_INET, "", targetPort);
  EXPECT_TRUE(relayed(*back));
  EXPECT_TRUE(child.running());
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(child.descriptor(fd), "/dev/null") << fd;
}

}  // namespace
