// SPDX-License-Identifier: Apache-2.0
// One client behind a slow link must not starve the other clients of its
// relay thread: the relay in a namespace of its own, a client across a veth
// shaped to 1 Mbit/s that asks for ten replies of 1,000 bytes a request,
// and five clients on loopback doing round trips beside it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "netns.h"
#include "relay.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using Clock = std::chrono::steady_clock;

// A target that answers each request "COUNT SIZE" with COUNT replies of SIZE
// bytes, to where it came from.
class BurstTarget {
 public:
  BurstTarget() : socket_(AF_INET) {
    const int big = 8 << 20;
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    thread_ = std::thread([this] { serve(); });
  }
  ~BurstTarget() {
    stop_ = true;
    thread_.join();
  }
  std::string address() const { return socket_.address(); }

 private:
  void serve() {
    while (!stop_) {
      auto got = socket_.receive(50ms);
      if (!got) continue;
      const int count = std::clamp(std::atoi(got->data.c_str()), 1, 100);
      const auto space = got->data.find(' ');
      const std::size_t size =
          space == std::string::npos ? 64 : std::strtoul(got->data.c_str() + space + 1, nullptr, 10);
      const std::string reply(std::clamp<std::size_t>(size, 1, 1024), 'r');
      for (int i = 0; i < count; ++i) socket_.sendTo(reply, got->from);
    }
  }
  Udp socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct RoundTrips {
  int sent = 0;
  int lost = 0;
  std::vector<double> micros;
  double p50() {
    if (micros.empty()) return 0;
    std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
    return micros[micros.size() / 2];
  }
};

// Five loopback clients, one round trip at a time each, for `length`.
RoundTrips loopbackClients(uint16_t port, std::chrono::milliseconds length) {
  std::vector<RoundTrips> each(5);
  std::vector<std::thread> threads;
  for (auto& r : each) {
    threads.emplace_back([&r, port, length] {
      Udp client(AF_INET);
      client.connectTo("127.0.0.1", port);
      const auto end = Clock::now() + length;
      while (Clock::now() < end) {
        const auto start = Clock::now();
        client.send("1 64");
        ++r.sent;
        if (!client.receive(500ms)) {
          ++r.lost;
          continue;
        }
        r.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  RoundTrips all;
  for (auto& r : each) {
    all.sent += r.sent;
    all.lost += r.lost;
    all.micros.insert(all.micros.end(), r.micros.begin(), r.micros.end());
  }
  return all;
}

TEST(Fairness, ASlowLinkDoesNotStarveTheOtherClients) {
  if (const auto why = netnsMissing(); !why.empty()) {
    if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") FAIL() << why;
    GTEST_SKIP() << why;
  }
  Netns relayHost("fair-relay"), slowHost("fair-slow");
  ASSERT_TRUE(relayHost.ok() && slowHost.ok());
  ASSERT_TRUE(link(relayHost, "tw-r", slowHost, "tw-s"));
  ASSERT_TRUE(relayHost.ip("addr add 192.0.2.1/24 dev tw-r") && slowHost.ip("addr add 192.0.2.2/24 dev tw-s"));
  // 1 Mbit/s out of the relay's side, with a queue of 256 KB.
  ASSERT_TRUE(relayHost.run("tc qdisc add dev tw-r root tbf rate 1mbit burst 32kbit limit 256kb"));

  InNetns atRelay(relayHost);
  ASSERT_TRUE(atRelay.ok());
  BurstTarget target;
  udpproxy::Options options;
  options.threads = 1;
  Relay relay(":0", target.address(), options);

  const RoundTrips alone = loopbackClients(relay.port(), 1500ms);
  ASSERT_GT(alone.sent, 0);

  // The slow client asks for ten times what its link carries, and reads
  // what reaches it.
  std::atomic<bool> stop{false};
  std::atomic<int> slowReplies{0};
  std::thread slow([&] {
    InNetns atSlow(slowHost);
    if (!atSlow.ok()) return;
    Udp client(AF_INET, "192.0.2.2");
    client.connectTo("192.0.2.1", relay.port());
    const int big = 4 << 20;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    for (int i = 0; !stop && i < 100000; ++i) {
      client.send("10 1000");
      for (auto end = Clock::now() + 8ms; Clock::now() < end;)
        if (client.receive(1ms)) ++slowReplies;
    }
  });
  std::this_thread::sleep_for(1s);  // its link's queue fills
  const RoundTrips beside = loopbackClients(relay.port(), 3000ms);
  stop = true;
  slow.join();

  EXPECT_GT(slowReplies.load(), 0) << "the slow client was never served";
  const double alonePercent = 100.0 * alone.lost / alone.sent;
  const double lostPercent = 100.0 * beside.lost / std::max(beside.sent, 1);
  RoundTrips a = alone, b = beside;
  const double aloneP50 = a.p50(), besideP50 = b.p50();
  RecordProperty("lost_percent", std::to_string(lostPercent));
  RecordProperty("p50_alone_us", std::to_string(aloneP50));
  RecordProperty("p50_beside_us", std::to_string(besideP50));
  std::printf("alone: %d round trips, %.2f%% lost, p50 %.0f us; beside the slow client: %d, %.2f%% lost, p50 %.0f us\n",
              alone.sent, alonePercent, aloneP50, beside.sent, lostPercent, besideP50);
  EXPECT_LE(lostPercent, 1.0);
  EXPECT_LE(besideP50, 10 * aloneP50);
}

}  // namespace
