// The log: stamped lines, whole even when many tasks log at once.
#include "log.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using testing_support::CapturedStderr;
using testing_support::messages;

TEST(Log, LineIsStampedMessage) {
  CapturedStderr err;
  udpproxy::logLine("tarnwick initialized");
  EXPECT_EQ(messages(err.text()), std::vector<std::string>{"tarnwick initialized"});
  EXPECT_EQ(err.text().back(), '\n');
}

TEST(Log, ControlCharactersCannotSplitALine) {
  CapturedStderr err;
  udpproxy::logLine("address a\nb\x01:53: missing port in address");
  EXPECT_EQ(messages(err.text()), std::vector<std::string>{"address a\\x0ab\\x01:53: missing port in address"});
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  constexpr int threads = 8, lines = 300;
  CapturedStderr err;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t] {
      // Long lines, so that a line written in pieces would show.
      const std::string message = "thread " + std::to_string(t) + " " + std::string(3000, static_cast<char>('a' + t));
      for (int i = 0; i < lines; ++i) udpproxy::logLine(message);
    });
  for (auto& th : pool) th.join();
  std::map<std::string, int> seen;
  for (const auto& m : messages(err.text())) ++seen[m];
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t)
    EXPECT_EQ(seen["thread " + std::to_string(t) + " " + std::string(3000, static_cast<char>('a' + t))], lines);
}

}  // namespace
