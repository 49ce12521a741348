// SPDX-License-Identifier: Apache-2.0
// The log's queue and its writer thread, which alone waits on standard error.
#include "log.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

namespace udpproxy {
namespace {

// The length of the sequence at s[i] that a reader of the log could take for
// the end of a line: a control character, or UTF-8's NEL, LS or PS; 0 for
// anything else.
std::size_t lineBreakAt(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned u = at(0);
  if (u < 0x20 || u == 0x7f) return 1;
  if (u == 0xc2 && at(1) == 0x85) return 2;
  if (u == 0xe2 && at(1) == 0x80 && (at(2) == 0xa8 || at(2) == 0xa9)) return 3;
  return 0;
}

void appendEscaped(std::string& line, std::string_view message) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t plain = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < message.size();) {
    std::size_t n = lineBreakAt(message, i);
    if (n == 0) {
      ++i;
      continue;
    }
    line.append(message.substr(plain, i - plain));
    for (; n > 0; --n, ++i) {
      const auto u = static_cast<unsigned char>(message[i]);
      line.append("\\x");
      line.push_back(hex[u >> 4]);
      line.push_back(hex[u & 0xf]);
    }
    plain = i;
  }
  line.append(message.substr(plain));
}

// "YYYY/MM/DD HH:MM:SS " for now. Converting to local time takes the C
// library's time zone lock, so each thread keeps the stamp of its last second.
void appendStamp(std::string& line) {
  thread_local std::time_t second = -1;
  thread_local char stamp[32];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    std::tm local{};
    ::localtime_r(&now, &local);
    length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    second = now;
  }
  line.append(stamp, length);
}

// Room for any of the relay's own lines, kept by each buffer a line is
// formed in: once a thread has logged, a short line needs no allocation.
constexpr std::size_t lineRoom = 1024;

// Forms the stamped, escaped line over what `line` held.
void formatLine(std::string& line, std::string_view message) {
  line.clear();
  line.reserve(std::max(lineRoom, message.size() + 24));
  appendStamp(line);
  appendEscaped(line, message);
  line.push_back('\n');
}

// "log dropped N lines", formed without allocating.
void formatDropped(std::string& line, uint64_t lines) {
  static constexpr std::string_view before = "log dropped ", after = " lines";
  char message[before.size() + 20 + after.size()];  // 20: the digits of the largest count
  char* end = std::copy(before.begin(), before.end(), message);
  end = std::to_chars(end, end + 20, lines).ptr;
  end = std::copy(after.begin(), after.end(), end);
  formatLine(line, std::string_view(message, end));
}

// Writes all of `bytes`, waiting for room as long as it takes; returns how
// many were written before a failure, or all of them.
std::size_t writeSome(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // Standard error may be non-blocking, shared with whoever made it so.
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{STDERR_FILENO, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    break;
  }
  return done;
}

// Writes whole lines, as many in one write as a pipe takes without mixing
// them with other processes' writes to it. A failed write loses the line it
// fell in, and only that line; one cut short is ended, so that the next one
// starts a line of its own.
void writeLines(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    for (std::size_t next; (next = text.find('\n', end)) != std::string_view::npos && next + 1 - pos <= PIPE_BUF;)
      end = next + 1;
    const std::size_t done = writeSome(text.substr(pos, end - pos));
    if (done == end - pos) {
      pos = end;
      continue;
    }
    const std::size_t failedAt = pos + done;
    if (failedAt != pos && text[failedAt - 1] != '\n') (void)writeSome("\n");
    pos = std::min(text.find('\n', failedAt), text.size() - 1) + 1;
  }
}

// Room for formatting a line and the sanitizers' larger frames.
constexpr std::size_t writerStack = std::size_t{256} << 10;

class Log {
 public:
  Log() {
    pending_.reserve(logQueueBytes);
    report_.reserve(lineRoom);
    inline_ = !startWriter();
  }

  void push(std::string_view line) {
    if (inline_) return writeNow(line);
    // A full queue is seen without the lock, so that a flood of lines that
    // are all dropped does not have the relay's threads queue for it.
    if (!fits(queuedBytes_.load(std::memory_order_relaxed), line)) return drop();
    bool wake = false;
    {
      const std::lock_guard lock(mutex_);
      if (!fits(pending_.size(), line)) return drop();
      pending_.append(line);
      queuedBytes_.store(pending_.size(), std::memory_order_relaxed);
      ++queued_;
      wake = writerIdle_;
      writerIdle_ = false;
    }
    if (wake) wake_.notify_one();
  }

  bool flush(std::chrono::milliseconds timeout) {
    if (inline_) return true;
    std::unique_lock lock(mutex_);
    const uint64_t upTo = queued_;
    const uint64_t droppedUpTo = dropped_.load(std::memory_order_acquire);
    // A line dropped as the writer went to sleep is reported only with the
    // next line; a caller about to exit must not wait for one.
    if (writerIdle_ && unreported_.load(std::memory_order_relaxed) != 0) {
      writerIdle_ = false;
      wake_.notify_one();
    }
    return flushed_.wait_for(lock, timeout, [&] { return written_ >= upTo && reported_ >= droppedUpTo; });
  }

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  void drop() {
    // In this order, so that a flush that counts the line also sees it
    // waiting to be reported.
    unreported_.fetch_add(1, std::memory_order_relaxed);
    dropped_.fetch_add(1, std::memory_order_release);
  }

 private:
  // A line longer than the whole queue goes when it is the only one.
  static bool fits(std::size_t queued, std::string_view line) {
    return queued == 0 || queued + line.size() <= logQueueBytes;
  }

  // The writer takes no signal: a write to a pipe whose reader is gone then
  // fails with EPIPE instead of ending the process, and the relay's own
  // signal handling stays with the threads that expect it. A plain thread
  // of the system's, which needs no more than a small stack and reports a
  // failure to start as a value.
  bool startWriter() {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    (void)::pthread_attr_setstacksize(&attr, writerStack);
    (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    sigset_t all, saved;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_t writer;
    const bool started = ::pthread_create(&writer, &attr, &Log::writerMain, this) == 0;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::pthread_attr_destroy(&attr);
    return started;
  }

  static void* writerMain(void* log) {
    static_cast<Log*>(log)->run();
    return nullptr;
  }

  [[noreturn]] void run() {
    std::string batch;
    batch.reserve(logQueueBytes);
    uint64_t droppedAtLastTake = 0;
    for (;;) {
      uint64_t report = 0, upTo = 0;
      {
        std::unique_lock lock(mutex_);
        // A line dropped just as the queue was taken may find the writer
        // asleep; it is then reported with the next line.
        while (pending_.empty() && unreported_.load(std::memory_order_relaxed) == 0) {
          writerIdle_ = true;
          wake_.wait(lock);
        }
        writerIdle_ = false;
        // Lines were dropped while an earlier batch was written, and none
        // since: they are reported where they were lost, before this batch.
        const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
        if (dropped == droppedAtLastTake) report = unreported_.exchange(0, std::memory_order_relaxed);
        droppedAtLastTake = dropped;
        batch.swap(pending_);
        queuedBytes_.store(0, std::memory_order_relaxed);
        upTo = queued_;
      }
      if (report != 0) {
        formatDropped(report_, report);
        writeLines(report_);
      }
      writeLines(batch);
      batch.clear();
      if (batch.capacity() > 2 * logQueueBytes) {  // after a very long line
        batch = std::string();
        // Short of memory, the queue grows as lines come instead.
        try {
          batch.reserve(logQueueBytes);
        } catch (const std::bad_alloc&) {
        }
      }
      {
        const std::lock_guard lock(mutex_);
        written_ = upTo;
        reported_ += report;
      }
      flushed_.notify_all();
    }
  }

  // Without a writer thread each caller writes its own line, one caller at a
  // time and only when standard error has room for it now; a line that would
  // have to wait is dropped and counted instead.
  void writeNow(std::string_view line) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    if (!lock.owns_lock() || ::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return drop();
    if (const uint64_t lost = unreported_.exchange(0, std::memory_order_relaxed); lost != 0) {
      formatDropped(report_, lost);
      writeLines(report_);
    }
    writeLines(line);
  }

  bool inline_ = false;  // set once, before the log is shared
  std::mutex mutex_;
  std::condition_variable wake_;             // the writer waits here for lines
  std::condition_variable flushed_;          // flushLog waits here for the writer
  std::string pending_;                      // whole lines, in order
  uint64_t queued_ = 0;                      // lines ever queued
  uint64_t written_ = 0;                     // of those, lines the writer is done with
  uint64_t reported_ = 0;                    // dropped lines the writer has reported
  bool writerIdle_ = false;                  // waiting on wake_, not yet woken
  std::atomic<std::size_t> queuedBytes_{0};  // pending_.size(), as last set
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> unreported_{0};  // dropped lines not yet reported
  std::string report_;                   // "log dropped N lines", for the one writer
};

// Never destroyed: the writer may still be at work while the process exits.
Log& theLog() {
  static Log* const log = new Log;
  return *log;
}

}  // namespace

void logLine(std::string_view message) {
  thread_local std::string line;
  if (line.capacity() > logQueueBytes) line = std::string();  // after a very long line
  // A line that cannot be formed or queued for want of memory is lost as
  // one that does not fit: counted, and told of later.
  try {
    formatLine(line, message);
    theLog().push(line);
  } catch (const std::bad_alloc&) {
    theLog().drop();
  }
}

uint64_t logDropped() { return theLog().dropped(); }

bool flushLog(std::chrono::milliseconds timeout) { return theLog().flush(timeout); }

}  // namespace udpproxy
