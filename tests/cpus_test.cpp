// SPDX-License-Identifier: Apache-2.0
// The relay's thread count: the CPUs it may run on, capped by its cgroup's
// CPU quota, as the cgroup files give them.
#include "cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

// A cgroup file system of plain files in a scratch directory, with the
// texts of /proc/self/cgroup and /proc/self/mountinfo that point into it.
class CgroupTree {
 public:
  CgroupTree() {
    char dir[] = "/tmp/tarnwick-cgroup-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = dir;
  }
  CgroupTree(const CgroupTree&) = delete;
  ~CgroupTree() { std::filesystem::remove_all(root_); }

  // Writes `file` of the cgroup `path` in the hierarchy below `mount`.
  void write(const std::string& mount, const std::string& path, const std::string& file, const std::string& text) {
    const auto dir = root_ / mount / std::filesystem::path(path).relative_path();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / file) << text;
  }
  void cpuMax(const std::string& path, const std::string& text) { write("unified", path, "cpu.max", text); }
  void cfs(const std::string& path, const std::string& quota, const std::string& period = "100000\n") {
    write("cpu,cpuacct", path, "cpu.cfs_quota_us", quota);
    write("cpu,cpuacct", path, "cpu.cfs_period_us", period);
  }
  // A mountinfo line for the hierarchy below `mount`, whose top is the
  // cgroup `top`.
  std::string mountLine(const std::string& mount, const std::string& type, const std::string& super,
                        const std::string& top = "/") const {
    return "36 25 0:31 " + top + " " + (root_ / mount).string() + " rw,nosuid,nodev,noexec,relatime shared:9 - " +
           type + " " + type + " " + super + "\n";
  }
  std::string unified() const { return mountLine("unified", "cgroup2", "rw,nsdelegate"); }
  std::string cpuV1(const std::string& top = "/") const {
    return mountLine("cpu,cpuacct", "cgroup", "rw,cpu,cpuacct", top);
  }
  unsigned threads(unsigned affinity, const std::string& self, const std::string& mounts) const {
    return udpproxy::threadsFor(affinity, self, mounts, root_.string());
  }
  // The threads of 8 CPUs for each text of /proc/self/cgroup, under `mounts`.
  void expectThreads(const std::string& mounts, std::initializer_list<std::pair<std::string, unsigned>> cases) const {
    for (const auto& [self, expected] : cases) EXPECT_EQ(threads(8, self, mounts), expected) << self;
  }
  std::optional<unsigned> quota(const std::string& mount, std::string_view path) const {
    return udpproxy::cgroupQuotaCpus((root_ / mount).string(), path);
  }

 private:
  std::filesystem::path root_;
};

struct Quota {
  std::string name;
  unsigned affinity;
  std::optional<std::string> text;  // of cpu.max, or of cpu.cfs_quota_us and cpu.cfs_period_us
  unsigned threads;
  friend void PrintTo(const Quota& q, std::ostream* os) { *os << q.name; }
};

class ThreadsUnderCpuMax : public ::testing::TestWithParam<Quota> {};

TEST_P(ThreadsUnderCpuMax, AreTheQuotasWholeCpusAtMost) {
  const auto& q = GetParam();
  CgroupTree tree;
  if (q.text) tree.cpuMax("/a", *q.text);
  EXPECT_EQ(tree.threads(q.affinity, "0::/a\n", tree.unified()), q.threads);
}

INSTANTIATE_TEST_SUITE_P(
    CpuMax, ThreadsUnderCpuMax,
    ::testing::Values(
        Quota{"NoFile", 8, std::nullopt, 8}, Quota{"NoLimit", 8, "max 100000\n", 8},
        Quota{"TwoCpus", 8, "200000 100000\n", 2}, Quota{"OneAndAHalfIsOne", 8, "150000 100000\n", 1},
        Quota{"HalfACpuIsStillOne", 8, "50000 100000\n", 1}, Quota{"QuotaAboveAffinity", 4, "1600000 100000\n", 4},
        Quota{"OtherPeriod", 16, "30000 10000", 3},  // no newline
        Quota{"NoAffinityKnown", 0, std::nullopt, 1}, Quota{"NoAffinityKnownUnderQuota", 0, "400000 100000\n", 1},
        Quota{"Empty", 8, "", 8}, Quota{"QuotaOnly", 8, "200000\n", 8}, Quota{"ZeroPeriod", 8, "200000 0\n", 8},
        Quota{"Negative", 8, "-200000 100000\n", 8}, Quota{"NotANumber", 8, "lots 100000\n", 8},
        Quota{"ThreeWords", 8, "200000 100000 1\n", 8}, Quota{"Overflow", 8, "99999999999999999999999 100000\n", 8},
        Quota{"Binary", 8, std::string("2\0 1", 4), 8}),
    [](const auto& info) { return info.param.name; });

struct CfsQuota {
  std::string name;
  std::string quota, period;  // the texts of cpu.cfs_quota_us and cpu.cfs_period_us
  unsigned threads;           // of 8 CPUs
  friend void PrintTo(const CfsQuota& q, std::ostream* os) { *os << q.name; }
};

class ThreadsUnderCfsQuota : public ::testing::TestWithParam<CfsQuota> {};

// A unit's CPUQuota= on a host without the unified hierarchy.
TEST_P(ThreadsUnderCfsQuota, AreTheQuotasWholeCpusAtMost) {
  const auto& q = GetParam();
  CgroupTree tree;
  tree.cfs("/system.slice/x.service", q.quota, q.period);
  const std::string self = "5:memory:/system.slice/x.service\n4:cpu,cpuacct:/system.slice/x.service\n0::/\n";
  EXPECT_EQ(tree.threads(8, self, tree.unified() + tree.cpuV1()), q.threads);
}

INSTANTIATE_TEST_SUITE_P(CfsQuota, ThreadsUnderCfsQuota,
                         ::testing::Values(CfsQuota{"NoLimit", "-1\n", "100000\n", 8},
                                           CfsQuota{"TwoCpus", "200000\n", "100000\n", 2},
                                           CfsQuota{"OneAndAHalfIsOne", "150000\n", "100000\n", 1},
                                           CfsQuota{"HalfACpuIsStillOne", "50000\n", "100000\n", 1},
                                           CfsQuota{"QuotaAboveAffinity", "1600000\n", "100000\n", 8},
                                           CfsQuota{"OtherPeriod", "30000", "10000", 3},  // no newline
                                           CfsQuota{"ZeroPeriod", "200000\n", "0\n", 8},
                                           CfsQuota{"Empty", "", "100000\n", 8},
                                           CfsQuota{"OtherNegative", "-200000\n", "100000\n", 8},
                                           CfsQuota{"NotANumber", "lots\n", "100000\n", 8},
                                           CfsQuota{"TwoWords", "200000 1\n", "100000\n", 8},
                                           CfsQuota{"Overflow", "99999999999999999999999\n", "100000\n", 8}),
                         [](const auto& info) { return info.param.name; });

struct Membership {
  std::string name;
  std::string text;                          // of /proc/self/cgroup
  std::optional<std::string> path, cpuPath;  // in the unified hierarchy, and in v1's cpu hierarchy
  friend void PrintTo(const Membership& m, std::ostream* os) { *os << m.name; }
};

class CgroupOfProcess : public ::testing::TestWithParam<Membership> {};

TEST_P(CgroupOfProcess, IsTheLineOfEachHierarchy) {
  EXPECT_EQ(udpproxy::cgroupPath(GetParam().text), GetParam().path);
  EXPECT_EQ(udpproxy::cpuCgroupPath(GetParam().text), GetParam().cpuPath);
}

INSTANTIATE_TEST_SUITE_P(
    ProcSelfCgroup, CgroupOfProcess,
    ::testing::Values(
        Membership{"Unified", "0::/system.slice/tarnwick.service\n", "/system.slice/tarnwick.service", std::nullopt},
        Membership{"Root", "0::/\n", "/", std::nullopt},
        Membership{"Hybrid", "12:cpu,cpuacct:/a\n1:name=systemd:/b\n0::/c/d\n", "/c/d", "/a"},
        Membership{"NoNewline", "0::/x", "/x", std::nullopt},
        Membership{"OnlyVersion1", "4:memory:/a\n1:cpu:/\n", std::nullopt, "/"},
        Membership{"CpuLast", "3:cpuset:/s\n2:cpuacct,cpu:/b:c\n", std::nullopt, "/b:c"},
        Membership{"OnlyCpuLookalikes", "3:cpuset:/s\n2:cpuacct:/t\n1:name=cpu:/u\n", std::nullopt, std::nullopt},
        Membership{"Empty", "", std::nullopt, std::nullopt},
        Membership{"NotAPath", "0::x\n4:cpu:y\n", std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(CgroupTree, TheTightestQuotaOnThePathApplies) {
  CgroupTree tree;
  tree.cpuMax("/a", "400000 100000\n");
  tree.cpuMax("/a/b", "max 100000\n");
  tree.cpuMax("/a/b/c", "800000 100000\n");
  EXPECT_EQ(tree.quota("unified", "/a/b/c"), 4u);  // a parent's quota binds its children
  tree.cpuMax("/a/b", "200000 100000\n");
  EXPECT_EQ(tree.quota("unified", "/a/b/c"), 2u);
  EXPECT_EQ(tree.quota("unified", "/a/b/c/"), 2u);
  EXPECT_EQ(tree.quota("unified", "/a"), 4u);
  // A sibling's quota is not this cgroup's.
  tree.cpuMax("/z", "100000 100000\n");
  EXPECT_EQ(tree.quota("unified", "/a/b/c"), 2u);
}

TEST(CgroupTree, TheTightestCfsQuotaOnThePathApplies) {
  CgroupTree tree;
  tree.cfs("/", "-1\n");
  tree.cfs("/system.slice", "300000\n");
  tree.cfs("/system.slice/x.service", "-1\n");
  tree.cfs("/system.slice/x.service/sub", "500000\n");
  const std::string self = "4:cpu,cpuacct:/system.slice/x.service/sub\n";
  EXPECT_EQ(tree.threads(8, self, tree.cpuV1()), 3u);
  tree.cfs("/system.slice", "-1\n");
  EXPECT_EQ(tree.threads(8, self, tree.cpuV1()), 5u);
  tree.cfs("/other.slice", "100000\n");
  EXPECT_EQ(tree.threads(8, self, tree.cpuV1()), 5u);
  // Where a cgroup has cpu.max, that is its quota.
  tree.write("cpu,cpuacct", "/system.slice/x.service", "cpu.max", "100000 100000\n");
  EXPECT_EQ(tree.threads(8, self, tree.cpuV1()), 1u);
}

// Both hierarchies, as a hybrid host has them: the tighter quota wins.
TEST(CgroupTree, TheTighterOfBothHierarchiesApplies) {
  CgroupTree tree;
  tree.cpuMax("/u", "600000 100000\n");
  tree.cfs("/v", "400000\n");
  const std::string both = tree.unified() + tree.cpuV1();
  EXPECT_EQ(tree.threads(8, "4:cpu,cpuacct:/v\n0::/u\n", both), 4u);
  tree.cpuMax("/u", "200000 100000\n");
  tree.expectThreads(both, {{"4:cpu,cpuacct:/v\n0::/u\n", 2}, {"4:cpu,cpuacct:/v\n", 4}, {"0::/u\n", 2}});
}

// In a container the mount's top is the container's own cgroup, which
// /proc/self/cgroup names in full without a cgroup namespace.
TEST(CgroupTree, AMountWhoseTopIsACgroupIsReadFromThere) {
  CgroupTree tree;
  tree.cfs("/", "200000\n");
  tree.cfs("/sub", "-1\n");
  tree.expectThreads(tree.cpuV1("/docker/abc"), {{"4:cpu,cpuacct:/docker/abc\n", 2},
                                                 {"4:cpu,cpuacct:/docker/abc/sub\n", 2},
                                                 // Outside the mount nothing is this process's cgroup.
                                                 {"4:cpu,cpuacct:/docker/abcd\n", 8},
                                                 {"4:cpu,cpuacct:/\n", 8}});
}

// Without a word of mountinfo about them, the hierarchies are looked for
// where they usually are.
TEST(CgroupTree, WithoutMountinfoTheUsualPlacesAreRead) {
  CgroupTree tree;
  tree.cfs("/a", "300000\n");
  EXPECT_EQ(tree.threads(8, "4:cpu,cpuacct:/a\n", ""), 3u);
  tree.write("", "/b", "cpu.max", "200000 100000\n");
  EXPECT_EQ(tree.threads(8, "0::/b\n", ""), 2u);
  tree.write("cpu", "/c", "cpu.cfs_quota_us", "100000\n");
  tree.write("cpu", "/c", "cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(tree.threads(8, "1:cpu:/c\n", ""), 1u);
  // A mountinfo that names another place is believed.
  EXPECT_EQ(tree.threads(8, "4:cpu,cpuacct:/a\n", tree.mountLine("elsewhere", "cgroup", "rw,cpu")), 8u);
}

TEST(CgroupTree, AMountPointWithASpaceIsFound) {
  CgroupTree tree;
  tree.write("cpu space", "/a", "cpu.cfs_quota_us", "200000\n");
  tree.write("cpu space", "/a", "cpu.cfs_period_us", "100000\n");
  std::string line = tree.mountLine("cpu space", "cgroup", "rw,cpu");
  line.replace(line.find("cpu space"), 9, "cpu\\040space");
  EXPECT_EQ(tree.threads(8, "4:cpu:/a\n", line), 2u);
}

TEST(CgroupTree, NothingReadableIsNoQuota) {
  CgroupTree tree;
  EXPECT_EQ(tree.quota("unified", "/"), std::nullopt);
  EXPECT_EQ(tree.quota("unified", "/no/such/group"), std::nullopt);
  tree.cpuMax("/a", "max 100000\n");
  tree.cpuMax("/a/b", "garbage\n");
  EXPECT_EQ(tree.quota("unified", "/a/b"), std::nullopt);
  tree.write("cpu,cpuacct", "/q", "cpu.cfs_quota_us", "100000\n");  // no period
  EXPECT_EQ(tree.quota("cpu,cpuacct", "/q"), std::nullopt);
  // Outside the namespace's root: nothing here is this process's cgroup.
  tree.cpuMax("", "100000 100000\n");
  EXPECT_EQ(tree.quota("unified", "/../.."), std::nullopt);
  EXPECT_EQ(tree.quota("unified", "/"), 1u);  // the root of a namespace can carry a quota
  EXPECT_EQ(tree.threads(8, "garbage", "garbage"), 8u);
}

TEST(Cpus, UsableThreadsAreAtLeastOneAndAtMostTheAffinity) {
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const unsigned threads = udpproxy::usableThreads();
  EXPECT_GE(threads, 1u);
  EXPECT_LE(threads, static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
