// SPDX-License-Identifier: Apache-2.0
// How many relay threads to start: one per CPU this process may run on, and
// no more than the whole CPUs of its cgroup's CPU quota.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace udpproxy {

// The whole CPUs, at least one, that a cgroup v2 cpu.max text ("QUOTA
// PERIOD" in microseconds) grants; nothing for "max PERIOD" (no limit) and
// for text that is not of that form.
std::optional<unsigned> quotaCpus(std::string_view cpuMax);

// The threads for `affinityCpus` CPUs under a cpu.max text (none: no
// quota); at least one.
unsigned threadsFor(unsigned affinityCpus, std::optional<std::string_view> cpuMax);

// This process's cgroup v2 path ("/system.slice/x.service") in the text of
// /proc/self/cgroup, from its "0::PATH" line; nothing without one.
std::optional<std::string> cgroupPath(std::string_view procSelfCgroup);

// The tightest quota, in whole CPUs, of the cgroup at `path` under the
// cgroup v2 mount `root` and of its ancestors; nothing when none of their
// cpu.max files can be read as a limit.
std::optional<unsigned> cgroupQuotaCpus(const std::string& root, std::string_view path);

// The threads to start: the CPUs of this process's affinity mask, capped by
// its cgroup's quota (under /sys/fs/cgroup); at least one. Anything that
// cannot be read counts as no limit.
unsigned usableThreads();

}  // namespace udpproxy
