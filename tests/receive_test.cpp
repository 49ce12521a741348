// Batched reads from a socket, on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "receive.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

struct Reader {
  std::vector<std::string> got;
  std::vector<uint16_t> senderPorts;
  bool ended = false;
};

asio::awaitable<void> readAll(udpproxy::ReceiveBatch& batch, udpproxy::UdpConn& conn, int rounds, Reader& r) {
  co_await batch.readUntilClosed(conn, rounds, [&batch, &r](unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      r.senderPorts.push_back(ntohs(reinterpret_cast<const sockaddr_in*>(batch.sender(i))->sin_port));
      const auto d = batch.take(i);
      r.got.emplace_back(reinterpret_cast<const char*>(d.data.get()), d.size);
    }
  });
  r.ended = true;
}

// A socket on its own loop, and someone sending to it.
class ReceiveBatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(conn.adopt(AF_INET)); }
  void send(const std::string& text) const { sender.sendTo(text, "127.0.0.1", bound.port()); }

  asio::io_context io{1};
  Udp bound{AF_INET, "127.0.0.1"};
  udpproxy::UdpConn conn{io, ::dup(bound.fd())};
  Udp sender{AF_INET};
};

// A reader that finds more queued than one wake-up reads lets the loop run
// others and then goes on: nothing queued is left behind or reordered, and
// each datagram keeps its own sender.
TEST_F(ReceiveBatchTest, ReadsAllThatIsQueuedWithoutAnotherArrival) {
  constexpr std::size_t queued = 50;  // a wake-up below reads 2 x 4
  for (std::size_t i = 0; i < queued; ++i) send("datagram " + std::to_string(i));

  udpproxy::ReceiveBatch batch(4, 64, true);
  Reader r;
  asio::co_spawn(io, readAll(batch, conn, 2, r), asio::detached);
  for (int i = 0; i < 200 && r.got.size() < queued; ++i) io.run_for(5ms);
  ASSERT_EQ(r.got.size(), queued);
  for (std::size_t i = 0; i < queued; ++i) {
    EXPECT_EQ(r.got[i], "datagram " + std::to_string(i));
    EXPECT_EQ(r.senderPorts[i], sender.port());
  }

  // Closing ends the reader, though nothing arrives.
  conn.close();
  for (int i = 0; i < 200 && !r.ended; ++i) io.run_for(5ms);
  EXPECT_TRUE(r.ended);
}

// Datagrams whose arrival the poller reported before the reader started
// (and found no one waiting) are read all the same, and so is each one that
// comes after the reader has read the socket empty.
TEST_F(ReceiveBatchTest, ReadsWhatCameBeforeItStartedAndWhatComesAfter) {
  for (int i = 0; i < 3; ++i) send("early " + std::to_string(i));
  // Something to wait for makes the loop poll, and the poll takes the
  // socket's readiness with no reader there.
  asio::steady_timer pending(io, std::chrono::hours(1));
  pending.async_wait([](std::error_code) {});
  for (int i = 0; i < 5; ++i) io.poll();

  udpproxy::ReceiveBatch batch(8, 64, true);
  Reader r;
  asio::co_spawn(io, readAll(batch, conn, 2, r), asio::detached);
  for (int i = 0; i < 200 && r.got.size() < 3; ++i) io.run_for(5ms);
  ASSERT_EQ(r.got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.got[i], "early " + std::to_string(i));

  for (int i = 0; i < 3; ++i) {
    send("late " + std::to_string(i));
    for (int j = 0; j < 200 && r.got.size() < 4u + i; ++j) io.run_for(5ms);
    ASSERT_EQ(r.got.size(), 4u + i);
    EXPECT_EQ(r.got.back(), "late " + std::to_string(i));
  }
  conn.close();
  pending.cancel();
  for (int i = 0; i < 200 && !r.ended; ++i) io.run_for(5ms);
  EXPECT_TRUE(r.ended);
}

}  // namespace
