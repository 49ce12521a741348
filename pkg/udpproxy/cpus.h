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

// The same for the texts of cgroup v1's cpu.cfs_quota_us and
// cpu.cfs_period_us (microseconds each); nothing for a quota of -1 (no
// limit) and for text that is not a number.
std::optional<unsigned> cfsQuotaCpus(std::string_view quotaUs, std::string_view periodUs);

// This process's cgroup v2 path ("/system.slice/x.service") in the text of
// /proc/self/cgroup, from its "0::PATH" line; nothing without one.
std::optional<std::string> cgroupPath(std::string_view procSelfCgroup);

// Its cgroup v1 path in the hierarchy that has the cpu controller, from the
// line whose controllers include "cpu" ("4:cpu,cpuacct:PATH"); nothing
// without one.
std::optional<std::string> cpuCgroupPath(std::string_view procSelfCgroup);

// The tightest quota, in whole CPUs, of the cgroup at `path` under the
// hierarchy mounted at `root` and of its ancestors: each one's cpu.max
// (v2), or where it has none its cpu.cfs_quota_us and cpu.cfs_period_us
// (v1). Nothing when none of them can be read as a limit.
std::optional<unsigned> cgroupQuotaCpus(const std::string& root, std::string_view path);

// The threads for `affinityCpus` CPUs, capped by the quotas of the cgroups
// that `procSelfCgroup` (the text of /proc/self/cgroup) names, in the
// hierarchies that `mountinfo` (the text of /proc/self/mountinfo) says are
// mounted, or where they usually are under `cgroupFs` when it does not say;
// at least one.
unsigned threadsFor(unsigned affinityCpus, std::string_view procSelfCgroup, std::string_view mountinfo,
                    const std::string& cgroupFs = "/sys/fs/cgroup");

// The threads to start: threadsFor the CPUs of this process's affinity mask
// and its own cgroup files. Anything that cannot be read counts as no limit.
unsigned usableThreads();

}  // namespace udpproxy
