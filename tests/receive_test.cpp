// SPDX-License-Identifier: Apache-2.0
// The event loop's wait and batched reads from a socket, on loopback.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "loop.h"
#include "receive.h"
#include "session.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

constexpr uint64_t socketToken = 100;

// Whether thread `tid` of this process sleeps in the poller's wait: the
// system names the call that a blocked thread is in, and says "running" of
// one that is not blocked.
bool sleepsInWait(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  return static_cast<bool>(f >> call) && (call == SYS_epoll_wait || call == SYS_epoll_pwait);
}

// Does `act` on a thread of its own once thread `tid` sleeps in the
// poller's wait, or once a bounded time has passed without it.
class WhenAsleep {
 public:
  WhenAsleep(pid_t tid, std::function<void()> act)
      : thread_([this, tid, act = std::move(act)] {
          for (int i = 0; i < 1000 && !asleep_; ++i) {
            asleep_ = sleepsInWait(tid);
            if (!asleep_) std::this_thread::sleep_for(5ms);
          }
          act();
        }) {}
  WhenAsleep(const WhenAsleep&) = delete;
  ~WhenAsleep() {
    if (thread_.joinable()) thread_.join();
  }
  // Whether `act` came while the thread slept.
  bool cameWhileAsleep() {
    thread_.join();
    return asleep_;
  }

 private:
  std::atomic<bool> asleep_{false};
  std::thread thread_;
};

// A socket on a loop of its own, and someone sending to it.
class LoopWait : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loop);
    if (!std::ifstream("/proc/self/task/" + std::to_string(waiter) + "/syscall"))
      GTEST_SKIP() << "this system does not say which call a thread sleeps in";
  }
  void send(const std::string& text) const { sender.sendTo(text, "127.0.0.1", bound.port()); }

  // Waits as the relay does, sleeping once the spin is over; a watchdog
  // wakes the loop should nothing come, so that no wait is endless.
  std::vector<uint64_t> waitForEvents() {
    std::vector<uint64_t> tokens;
    std::thread watchdog([this] {
      for (int i = 0; i < 500 && !waited_; ++i) std::this_thread::sleep_for(10ms);
      if (!waited_) (*loop)->wake();
    });
    for (const auto& e : (*loop)->wait(false, 0ns)) tokens.push_back(e.data.u64);
    waited_ = true;
    watchdog.join();
    waited_ = false;
    (*loop)->closeRetired();  // reads the wake-up, if any
    return tokens;
  }

  // Reads until the socket is empty, as a loop must before it waits again.
  std::vector<std::string> drain(unsigned batchSize) {
    udpproxy::ReceiveBatch batch(batchSize, 64, udpproxy::ReceiveBatch::Keep::senders);
    std::vector<std::string> got;
    for (int round = 0; round < 100; ++round) {
      auto n = batch.read(udpproxy::SysCalls::system(), bound.fd());
      if (!n) {
        EXPECT_EQ(n.error(), EAGAIN);
        break;
      }
      for (unsigned i = 0; i < *n; ++i) {
        EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(batch.sender(i))->sin_port), sender.port());
        const auto d = batch.take(i);
        got.emplace_back(reinterpret_cast<const char*>(d.data.get()), d.size);
      }
    }
    return got;
  }

  udpproxy::Result<std::unique_ptr<udpproxy::Loop>> loop =
      udpproxy::Loop::make(udpproxy::SysCalls::system(), udpproxy::monotonicNow);
  Udp bound{AF_INET, "127.0.0.1"};
  Udp sender{AF_INET};
  const pid_t waiter = ::gettid();  // the thread that waits on the loop
  std::atomic<bool> waited_{false};
};

// Datagrams that came before the socket was registered are reported all the
// same, and read in batches without another arrival, in order, each with
// its own sender.
TEST_F(LoopWait, ReportsWhatCameBeforeItWatched) {
  constexpr std::size_t queued = 50;
  for (std::size_t i = 0; i < queued; ++i) send("datagram " + std::to_string(i));
  ASSERT_EQ((*loop)->watch(bound.fd(), socketToken), 0);
  EXPECT_EQ(waitForEvents(), std::vector<uint64_t>{socketToken});
  const auto got = drain(4);
  ASSERT_EQ(got.size(), queued);
  for (std::size_t i = 0; i < queued; ++i) EXPECT_EQ(got[i], "datagram " + std::to_string(i));
}

// Once read empty, the socket is reported again for each datagram that comes
// while the loop sleeps, and only then.
TEST_F(LoopWait, WakesForWhatComesAfterItSlept) {
  ASSERT_EQ((*loop)->watch(bound.fd(), socketToken), 0);
  for (int i = 0; i < 3; ++i) {
    WhenAsleep late(waiter, [this, i] { send("late " + std::to_string(i)); });
    EXPECT_EQ(waitForEvents(), std::vector<uint64_t>{socketToken});
    EXPECT_TRUE(late.cameWhileAsleep());
    EXPECT_EQ(drain(8), std::vector<std::string>{"late " + std::to_string(i)});
  }
  // Nothing new: a wake-up is all there is.
  WhenAsleep waker(waiter, [this] { (*loop)->wake(); });
  EXPECT_EQ(waitForEvents(), std::vector<uint64_t>{udpproxy::wakeToken});
  EXPECT_TRUE(waker.cameWhileAsleep());
}

// A socket taken off the loop while it waits is reported no more, whatever
// arrives; the loop goes on with the rest.
TEST_F(LoopWait, SocketTakenOffWhileItWaitsIsHeardNoMore) {
  Udp other(AF_INET, "127.0.0.1");
  ASSERT_EQ((*loop)->watch(bound.fd(), socketToken), 0);
  ASSERT_EQ((*loop)->watch(other.fd(), socketToken + 1), 0);
  WhenAsleep closer(waiter, [&] {
    (*loop)->unwatch(bound.fd());
    send("after");
    sender.sendTo("other", "127.0.0.1", other.port());
  });
  EXPECT_EQ(waitForEvents(), std::vector<uint64_t>{socketToken + 1});
  EXPECT_TRUE(closer.cameWhileAsleep());
}

// A retired session leaves its loop: its reader stops, and a send still made
// on it (by another loop that held it) fails, is logged once and counted.
TEST(SessionRetire, StopsItsReaderAndFailsLaterSends) {
  auto loop = udpproxy::Loop::make(udpproxy::SysCalls::system(), udpproxy::monotonicNow);
  ASSERT_TRUE(loop);
  Udp target(AF_INET), listening(AF_INET), client(AF_INET);
  udpproxy::UdpSocket proxy(::dup(listening.fd()));
  const auto raddr = udpproxy::resolveUdpAddr(target.address());
  const auto caddr = udpproxy::resolveUdpAddr(client.address());
  ASSERT_TRUE(raddr && caddr);
  const std::string name = target.address();
  auto session = udpproxy::createSession(caddr->sa(), caddr->length, {}, *raddr, name, **loop);
  ASSERT_TRUE(session);
  std::weak_ptr<udpproxy::Session> watched = *session;
  (*loop)->retire(**session);
  EXPECT_EQ(watched.use_count(), 2);  // the loop still holds it until it closes it
  (*loop)->closeRetired();
  EXPECT_EQ(watched.use_count(), 1);  // only the test's hold is left
  EXPECT_TRUE((*session)->conn().closed());

  CapturedStderr err;
  auto bufs = std::vector<udpproxy::Datagram>(3);
  for (auto& buf : bufs) {
    buf = udpproxy::Datagram::allocate(4);
    buf.size = 4;
  }
  (*session)->proxyTo(bufs, **loop);
  ASSERT_TRUE(udpproxy::flushLog(2s));
  const auto lines = messages(err.text());
  ASSERT_EQ(lines.size(), 1u) << err.text();
  EXPECT_NE(lines[0].find("use of closed network connection"), std::string::npos) << lines[0];
  EXPECT_EQ((*loop)->counters.inDropped.get(), 3u);
  EXPECT_FALSE(target.receive(50ms));
}

}  // namespace
