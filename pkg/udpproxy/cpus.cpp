// SPDX-License-Identifier: Apache-2.0
// The relay's thread count, from the affinity mask and the cgroup v2 or v1
// CPU quota.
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

// The lines of s, without their ends.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t end = std::min(s.find('\n', pos), s.size());
    out.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Whether the comma-separated `list` has `item` among its items.
bool listed(std::string_view list, std::string_view item) {
  for (std::size_t pos = 0; pos <= list.size();) {
    const std::size_t end = std::min(list.find(',', pos), list.size());
    if (list.substr(pos, end - pos) == item) return true;
    pos = end + 1;
  }
  return false;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

std::optional<unsigned> wholeCpus(uint64_t quota, uint64_t period) {
  if (period == 0) return std::nullopt;
  return static_cast<unsigned>(std::clamp<uint64_t>(quota / period, 1, UINT_MAX));
}

// A path as mountinfo writes it, with its space, tab, newline and backslash
// as octal escapes ("\040").
std::string unescaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto octal = [&](std::size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '7'; };
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Where a cgroup hierarchy is mounted, and which of its cgroups is the
// mount's top.
struct Mount {
  std::string root;
  std::string point;
};

// The first mount in `mountinfo` of file system `type` whose super options
// have `option`, when one is wanted.
std::optional<Mount> mountOf(std::string_view mountinfo, std::string_view type, std::string_view option) {
  // "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER"
  for (const auto line : lines(mountinfo)) {
    const auto w = words(line);
    const auto dash = std::find(w.begin(), w.end(), "-");
    if (w.size() < 6 || dash - w.begin() < 6 || w.end() - dash < 4 || dash[1] != type) continue;
    if (option.empty() || listed(dash[3], option)) return Mount{unescaped(w[3]), unescaped(w[4])};
  }
  return std::nullopt;
}

// The quota of the cgroup at `path` (as /proc/self/cgroup gives it) in the
// hierarchy mounted as `mount`; nothing for a cgroup outside the mount.
std::optional<unsigned> quotaUnder(const Mount& mount, std::string_view path) {
  std::string_view root = mount.root;
  while (root.ends_with('/')) root.remove_suffix(1);
  if (!path.starts_with(root) || (path.size() > root.size() && path[root.size()] != '/')) return std::nullopt;
  return cgroupQuotaCpus(mount.point, path.substr(root.size()));
}

std::optional<unsigned> tighter(std::optional<unsigned> a, std::optional<unsigned> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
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
  const auto w = words(trimmed(cpuMax));
  if (w.size() != 2 || w[0] == "max") return std::nullopt;
  const auto quota = decimal(w[0]), period = decimal(w[1]);
  if (!quota || !period) return std::nullopt;
  return wholeCpus(*quota, *period);
}

std::optional<unsigned> cfsQuotaCpus(std::string_view quotaUs, std::string_view periodUs) {
  const auto quota = decimal(trimmed(quotaUs)), period = decimal(trimmed(periodUs));
  if (!quota || !period) return std::nullopt;  // -1 among them: no limit
  return wholeCpus(*quota, *period);
}

std::optional<std::string> cgroupPath(std::string_view procSelfCgroup) {
  for (const auto line : lines(procSelfCgroup))
    if (line.starts_with("0::/")) return std::string(line.substr(3));
  return std::nullopt;
}

std::optional<std::string> cpuCgroupPath(std::string_view procSelfCgroup) {
  // "ID:CONTROLLERS:PATH", the path last as it may hold colons itself.
  for (const auto line : lines(procSelfCgroup)) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos || line.substr(second + 1, 1) != "/") continue;
    if (listed(line.substr(first + 1, second - first - 1), "cpu")) return std::string(line.substr(second + 1));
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
    if (const auto cpuMax = readFile(dir + "/cpu.max", 256)) {
      tightest = tighter(tightest, quotaCpus(*cpuMax));
    } else if (const auto quota = readFile(dir + "/cpu.cfs_quota_us", 64)) {
      if (const auto period = readFile(dir + "/cpu.cfs_period_us", 64))
        tightest = tighter(tightest, cfsQuotaCpus(*quota, *period));
    }
    if (depth == parts.size()) break;
    dir.append("/").append(parts[depth]);
  }
  return tightest;
}

unsigned threadsFor(unsigned affinityCpus, std::string_view procSelfCgroup, std::string_view mountinfo,
                    const std::string& cgroupFs) {
  std::optional<unsigned> quota;
  if (const auto path = cgroupPath(procSelfCgroup)) {
    const auto mount = mountOf(mountinfo, "cgroup2", "");
    quota = tighter(quota, quotaUnder(mount.value_or(Mount{"/", cgroupFs}), *path));
  }
  if (const auto path = cpuCgroupPath(procSelfCgroup)) {
    if (const auto mount = mountOf(mountinfo, "cgroup", "cpu")) {
      quota = tighter(quota, quotaUnder(*mount, *path));
    } else {
      for (const char* usual : {"/cpu,cpuacct", "/cpu"})
        quota = tighter(quota, quotaUnder({"/", cgroupFs + usual}, *path));
    }
  }
  const unsigned cpus = std::max(1u, affinityCpus);
  return quota ? std::min(cpus, *quota) : cpus;
}

unsigned usableThreads() {
  const unsigned cpus = std::max(1u, affinityCpus());
  try {
    const auto self = readFile("/proc/self/cgroup", std::size_t{64} << 10);
    const auto mounts = readFile("/proc/self/mountinfo", std::size_t{1} << 20);
    return threadsFor(cpus, self.value_or(""), mounts.value_or(""));
  } catch (...) {  // out of memory for a path: no quota known
    return cpus;
  }
}

}  // namespace udpproxy
