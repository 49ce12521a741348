// SPDX-License-Identifier: Apache-2.0
// Reading the process's own figures from /proc, its limits and its usage.
#include "process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <string_view>

namespace udpproxy {
namespace {

// The start of a file of /proc, in `room`; empty when it cannot be read.
std::string_view readStart(const char* path, char* room, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, room, size);
  ::close(fd);
  return n > 0 ? std::string_view(room, static_cast<std::size_t>(n)) : std::string_view{};
}

// The `index`th field (from 0) of `text`, split by spaces.
std::string_view field(std::string_view text, int index) {
  for (; index > 0; --index) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return {};
    text.remove_prefix(space + 1);
  }
  return text.substr(0, text.find_first_of(" \n"));
}

uint64_t number(std::string_view text) {
  uint64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// The entries of /proc/self/fd, the descriptor that reads them left out.
uint64_t openDescriptors() {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  uint64_t count = 0;
  alignas(8) char room[4096];
  for (long n; (n = ::syscall(SYS_getdents64, dir, room, sizeof room)) > 0;) {
    for (long at = 0; at < n;) {
      unsigned short length;
      std::memcpy(&length, room + at + 16, sizeof length);  // d_reclen, after d_ino and d_off
      if (room[at + 19] != '.') ++count;                    // d_name, after d_type
      at += length;
    }
  }
  ::close(dir);
  return count > 0 ? count - 1 : 0;
}

// A relay of a million clients has a million entries to walk: a scraper
// asking often gets the last walk's count, at most a second old, so the
// walks cost at most one a second whatever the scrapes.
uint64_t openDescriptorsCached() {
  constexpr int64_t fresh = 1'000'000'000;
  static std::atomic<int64_t> walkedAt{0};  // 0: never
  static std::atomic<uint64_t> walked{0};
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  const int64_t now = static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  if (const int64_t at = walkedAt.load(std::memory_order_acquire); at != 0 && now - at < fresh)
    return walked.load(std::memory_order_relaxed);
  // Two scrapes at once may both walk; each tells what it counted.
  const uint64_t count = openDescriptors();
  walked.store(count, std::memory_order_relaxed);
  walkedAt.store(now, std::memory_order_release);
  return count;
}

// When the system booted, in seconds since the epoch: the btime line of
// /proc/stat, which comes after a line per CPU and per interrupt, so the
// file is read a piece at a time.
uint64_t bootTime() {
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  constexpr std::string_view key = "\nbtime ";
  char room[4096];
  std::size_t kept = 0;  // the end of the last piece, where a line may begin
  uint64_t boot = 0;
  for (ssize_t n; boot == 0 && (n = ::read(fd, room + kept, sizeof room - kept)) > 0;) {
    const std::string_view text(room, kept + static_cast<std::size_t>(n));
    if (const auto at = text.find(key);
        at != std::string_view::npos && text.find('\n', at + 1) != std::string_view::npos) {
      boot = number(field(text.substr(at + key.size()), 0));
      break;
    }
    kept = std::min<std::size_t>(text.size(), 64);
    std::memmove(room, room + text.size() - kept, kept);
  }
  ::close(fd);
  return boot;
}

}  // namespace

ProcessFigures processFigures() {
  ProcessFigures p;
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0)
    p.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  char room[1024];
  const long page = ::sysconf(_SC_PAGESIZE);
  if (const auto statm = readStart("/proc/self/statm", room, sizeof room); !statm.empty() && page > 0)
    p.residentBytes = number(field(statm, 1)) * static_cast<uint64_t>(page);
  p.openFds = openDescriptorsCached();
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) p.maxFds = files.rlim_cur;
  // The start, in clock ticks after boot, follows the command's name, which
  // may hold spaces and parentheses: the fields are counted from its end.
  const long ticks = ::sysconf(_SC_CLK_TCK);
  uint64_t started = 0;
  if (auto stat = readStart("/proc/self/stat", room, sizeof room); ticks > 0) {
    if (const auto end = stat.rfind(')'); end != std::string_view::npos && end + 2 < stat.size())
      started = number(field(stat.substr(end + 2), 19));  // field 22 of the line
  }
  if (const uint64_t boot = bootTime(); boot > 0 && started > 0)
    p.startTimeSeconds = static_cast<double>(boot) + static_cast<double>(started) / static_cast<double>(ticks);
  return p;
}

}  // namespace udpproxy
