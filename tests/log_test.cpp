// SPDX-License-Identifier: Apache-2.0
// The log: stamped lines, whole even when many tasks log at once, and a
// caller that never waits on a reader of standard error.
#include "log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CapturedStderr;
using testing_support::messages;
using testing_support::RedirectedStderr;
using testing_support::StuckPipe;

TEST(Log, LineIsStampedMessage) {
  CapturedStderr err;
  udpproxy::logLine("tarnwick initialized");
  ASSERT_TRUE(udpproxy::flushLog(10s));
  EXPECT_EQ(messages(err.text()), std::vector<std::string>{"tarnwick initialized"});
  EXPECT_EQ(err.text().back(), '\n');
}

struct Escape {
  std::string name;
  std::string message;
  std::string logged;
  friend void PrintTo(const Escape& e, std::ostream* os) { *os << e.name; }
};

class LineBreaks : public ::testing::TestWithParam<Escape> {};

TEST_P(LineBreaks, AreEscapedSoAMessageStaysOneLine) {
  CapturedStderr err;
  udpproxy::logLine(GetParam().message);
  ASSERT_TRUE(udpproxy::flushLog(10s));
  EXPECT_EQ(messages(err.text()), std::vector<std::string>{GetParam().logged});
}

INSTANTIATE_TEST_SUITE_P(
    Messages, LineBreaks,
    ::testing::Values(Escape{"ControlCharacters", "address a\nb\x01:53: missing port in address",
                             "address a\\x0ab\\x01:53: missing port in address"},
                      Escape{"CarriageReturnTabDelete", "a\rb\tc\x7f", "a\\x0db\\x09c\\x7f"},
                      Escape{"Nul", std::string("a\0b", 3), "a\\x00b"},
                      Escape{"NextLine", "a\xc2\x85z", "a\\xc2\\x85z"},
                      Escape{"LineSeparator", "a\xe2\x80\xa8z", "a\\xe2\\x80\\xa8z"},
                      Escape{"ParagraphSeparator", "a\xe2\x80\xa9z", "a\\xe2\\x80\\xa9z"},
                      Escape{"SeparatorAfterBrokenSequence", "\xf0\xe2\x80\xa8", "\xf0\\xe2\\x80\\xa8"},
                      Escape{"SeparatorAtTheEnd", "\xe2\x80\xa9", "\\xe2\\x80\\xa9"},
                      // Other characters that share those bytes are written as they are.
                      Escape{"OtherCharacters", "\xc3\x85 \xe2\x80\xa6 \xc2\xa0 \xe2\x82\xac",
                             "\xc3\x85 \xe2\x80\xa6 \xc2\xa0 \xe2\x82\xac"},
                      Escape{"CutSequences", "\xe2\x80 \xc2", "\xe2\x80 \xc2"}, Escape{"Empty", "", ""}),
    [](const auto& info) { return info.param.name; });

// While the log keeps up, which a caller that waits for its line to be
// written makes sure of, nothing is dropped, and concurrent lines neither
// interleave nor change order.
TEST(Log, ConcurrentLinesNeverInterleave) {
  constexpr int threads = 8, lines = 300;
  CapturedStderr err;
  const uint64_t droppedBefore = udpproxy::logDropped();
  auto message = [](int t, int i) {
    // Long lines, so that a line written in pieces would show.
    return "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
           std::string(3000, static_cast<char>('a' + t));
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t, &message] {
      for (int i = 0; i < lines; ++i) {
        udpproxy::logLine(message(t, i));
        (void)udpproxy::flushLog(10s);
      }
    });
  for (auto& th : pool) th.join();
  ASSERT_TRUE(udpproxy::flushLog(10s));
  EXPECT_EQ(udpproxy::logDropped(), droppedBefore);
  std::map<int, int> next;  // each thread's next line
  for (const auto& m : messages(err.text())) {
    const int t = m[7] - '0';
    ASSERT_TRUE(t >= 0 && t < threads) << m.substr(0, 40);
    ASSERT_EQ(m, message(t, next[t]++)) << m.substr(0, 40);
  }
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], lines) << t;
}

// "line N": the index of a test's line, or -1 for any other message.
int lineIndex(const std::string& m) { return m.starts_with("line ") ? std::stoi(m.substr(5)) : -1; }

// "log dropped N lines": N, or -1 for any other message.
long droppedCount(const std::string& m) {
  static const std::string prefix = "log dropped ", suffix = " lines";
  if (!m.starts_with(prefix) || !m.ends_with(suffix)) return -1;
  return std::stol(m.substr(prefix.size(), m.size() - prefix.size() - suffix.size()));
}

TEST(Log, AStuckReaderNeverHoldsUpTheCaller) {
  constexpr int total = 5000;
  const std::string end = "end of test\n";  // written past the log, once it is flushed
  ASSERT_TRUE(udpproxy::flushLog(10s));
  StuckPipe pipe;
  std::string got;
  uint64_t dropped = 0;
  bool flushed = false;
  {
    RedirectedStderr redirected(pipe.writeEnd());
    const uint64_t droppedBefore = udpproxy::logDropped();
    // Every call returns while the pipe is still full: nobody reads it yet.
    for (int i = 0; i < total; ++i) udpproxy::logLine("line " + std::to_string(i) + " " + std::string(100, 'x'));
    dropped = udpproxy::logDropped() - droppedBefore;
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, static_cast<uint64_t>(total));
    // Once the reader drains the pipe, what was queued follows, and the
    // counts of what was not.
    std::thread flusher([&] {
      flushed = udpproxy::flushLog(30s);
      (void)!::write(pipe.writeEnd(), end.data(), end.size());
    });
    got = pipe.readUntil(end, 40s);
    flusher.join();
  }
  ASSERT_TRUE(flushed);
  ASSERT_TRUE(got.ends_with(end)) << got.substr(got.size() - std::min<std::size_t>(got.size(), 200));
  got.resize(got.size() - end.size());
  // The lines come in order; a count of dropped lines never stands before
  // a line older than those it counts, and the counts add up to the drops.
  int lines = 0, last = -1;
  uint64_t reported = 0;
  const auto m = messages(got);
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (const long n = droppedCount(m[i]); n > 0) {
      reported += static_cast<uint64_t>(n);
      int next = total;
      for (std::size_t j = i + 1; j < m.size() && next == total; ++j)
        if (lineIndex(m[j]) >= 0) next = lineIndex(m[j]);
      EXPECT_LE(reported, static_cast<uint64_t>(next - lines)) << m[i];
      continue;
    }
    const int index = lineIndex(m[i]);
    ASSERT_GT(index, last) << m[i];
    ASSERT_EQ(m[i], "line " + std::to_string(index) + " " + std::string(100, 'x'));
    last = index;
    ++lines;
  }
  EXPECT_EQ(reported, dropped);
  EXPECT_EQ(lines + dropped, static_cast<uint64_t>(total));
}

TEST(Log, AReaderThatHasGoneCostsLinesNotTheProcess) {
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  ASSERT_TRUE(udpproxy::flushLog(10s));
  {
    StuckPipe pipe;
    pipe.closeReadEnd();
    RedirectedStderr redirected(pipe.writeEnd());
    for (int i = 0; i < 100; ++i) udpproxy::logLine("line " + std::to_string(i));
    EXPECT_TRUE(udpproxy::flushLog(10s));
  }
  // The writer goes on with the next line, to wherever standard error is now.
  CapturedStderr err;
  udpproxy::logLine("still here");
  ASSERT_TRUE(udpproxy::flushLog(10s));
  EXPECT_EQ(messages(err.text()), std::vector<std::string>{"still here"});
  ::sigaction(SIGPIPE, &saved, nullptr);
}

TEST(Log, ALineLongerThanTheQueueGoesWhole) {
  CapturedStderr err;
  const std::string huge(4 * udpproxy::logQueueBytes, 'h');
  udpproxy::logLine(huge);
  ASSERT_TRUE(udpproxy::flushLog(10s));
  EXPECT_EQ(messages(err.text()), std::vector<std::string>{huge});
}

}  // namespace
