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

// A relay with room for a few clients only, behind an echo target: each
// datagram of a client past those makes it log a line.
class CrowdedRelay {
 public:
  explicit CrowdedRelay(int stderrFd)
      : port_(freePort(AF_INET)),
        // A hard limit too, so that the program cannot raise it; one core,
        // so that one event loop reads every datagram, in the order sent.
        child_(binary, relayEnv(hostPort(AF_INET, port_), target_.address()), {null_.fd(), null_.fd(), stderrFd}, 16,
               1) {}

  // Takes clients on until one finds no room; false when none was served or
  // none was refused.
  bool fill() {
    served_.emplace_back(AF_INET);
    if (!roundTrip(served_.back(), port_, 50)) return false;  // until the socket is open
    if (auto refused = takeClientsUntilRefused(port_, served_)) refused_.emplace(std::move(*refused));
    return refused_.has_value();
  }
  // Datagrams from the client that found no room: one log line each.
  void makeItLog(int lines) {
    for (int i = 0; i < lines; ++i) refused_->sendTo("ping", "127.0.0.1", port_);
  }
  // Each served client gets its answer, and so the datagrams sent before
  // have been read, and logged.
  bool allServed() {
    return std::all_of(served_.begin(), served_.end(), [&](const Udp& c) { return roundTrip(c, port_).has_value(); });
  }
  bool running() { return child_.running(); }
  std::string dialFailure() const { return "dial udp " + target_.address() + ": Too many open files"; }

 private:
  DevNull null_;
  EchoTarget target_{AF_INET};
  uint16_t port_;
  BareChild child_;
  std::vector<Udp> served_;
  std::optional<Udp> refused_;
};

TEST(Hostile, AReaderThatHasGoneCostsLinesNotTheRelay) {
  StuckPipe pipe;
  pipe.closeReadEnd();
  CrowdedRelay relay(pipe.writeEnd());
  ASSERT_TRUE(relay.fill());  // it logged "tarnwick initialized", and dial failures
  relay.makeItLog(100);
  EXPECT_TRUE(relay.allServed());
  EXPECT_TRUE(relay.running());
}

TEST(Hostile, AReaderThatHasStoppedHoldsUpNoClient) {
  StuckPipe pipe;
  CrowdedRelay relay(pipe.writeEnd());
  ASSERT_TRUE(relay.fill());
  relay.makeItLog(2000);  // twice what the log holds
  EXPECT_TRUE(relay.allServed());
  EXPECT_TRUE(relay.running());
  // Once read again, the log is whole lines, then what it dropped.
  const auto m = messages(pipe.readUntil(" lines\n", 30s));
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m.front(), "tarnwick initialized");
  for (std::size_t i = 1; i + 1 < m.size(); ++i) EXPECT_EQ(m[i], relay.dialFailure()) << i;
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
