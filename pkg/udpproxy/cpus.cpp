// SPDX-License-Identifier: Apache-2.0
// The relay's thread count, from the affinity mask and the cgroup v2 quota.
#include "cpus.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <thread>
#include <vector>

namespace udpproxy {
namespace {

std::optional<uint64_t> decimal(std::string_view s) {
  uint64_t v = 0;
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The words of s, split at spaces and tabs.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while ((pos = s.find_first_not_of(" \t", pos)) != std::string_view::npos) {
    const std::size_t end = std::min(s.find_first_of(" \t", pos), s.size());
    out.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// A small file whole, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  bool ok = true;
  while (text.size() < limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else {
      ok = n == 0 || errno == EINTR;
      if (n == 0 || !ok) break;
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

unsigned affinityCpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

std::optional<unsigned> quotaCpus(std::string_view cpuMax) {
  while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' ')) cpuMax.remove_suffix(1);
  const auto w = words(cpuMax);
  if (w.size() != 2 || w[0] == "max") return std::nullopt;
  const auto quota = decimal(w[0]), period = decimal(w[1]);
  if (!quota || !period || *period == 0) return std::nullopt;
  return static_cast<unsigned>(std::clamp<uint64_t>(*quota / *period, 1, UINT_MAX));
}

unsigned threadsFor(unsigned affinityCpus, std::optional<std::string_view> cpuMax) {
  const unsigned cpus = std::max(1u, affinityCpus);
  const auto quota = cpuMax ? quotaCpus(*cpuMax) : std::nullopt;
  return quota ? std::min(cpus, *quota) : cpus;
}

std::optional<std::string> cgroupPath(std::string_view procSelfCgroup) {
  std::size_t pos = 0;
  while (pos < procSelfCgroup.size()) {
    const std::size_t end = std::min(procSelfCgroup.find('\n', pos), procSelfCgroup.size());
    const std::string_view line = procSelfCgroup.substr(pos, end - pos);
    if (line.starts_with("0::/")) return std::string(line.substr(3));
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<unsigned> cgroupQuotaCpus(const std::string& root, std::string_view path) {
  // A path that climbs out of the mount (a process outside its cgroup
  // namespace's root) has no cgroup of its own to be found there.
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0; pos < path.size();) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, end - pos);
    if (part == ".." || part == ".") return std::nullopt;
    if (!part.empty()) parts.push_back(part);
    pos = end + 1;
  }
  std::optional<unsigned> tightest;
  std::string dir = root;
  for (std::size_t depth = 0;; ++depth) {
    if (const auto text = readFile(dir + "/cpu.max", 256))
      if (const auto cpus = quotaCpus(*text)) tightest = std::min(tightest.value_or(UINT_MAX), *cpus);
    if (depth == parts.size()) break;
    dir.append("/").append(parts[depth]);
  }
  return tightest;
}

unsigned usableThreads() {
  const unsigned cpus = std::max(1u, affinityCpus());
  try {
    const auto self = readFile("/proc/self/cgroup", std::size_t{64} << 10);
    const auto path = self ? cgroupPath(*self) : std::nullopt;
    const auto quota = path ? cgroupQuotaCpus("/sys/fs/cgroup", *path) : std::nullopt;
    return quota ? std::min(cpus, *quota) : cpus;
  } catch (...) {  // out of memory for a path: no quota known
    return cpus;
  }
}

}  // namespace udpproxy
