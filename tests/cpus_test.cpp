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

using udpproxy::threadsFor;

struct Quota {
  std::string name;
  unsigned affinity;
  std::optional<std::string> cpuMax;
  unsigned threads;
  friend void PrintTo(const Quota& q, std::ostream* os) { *os << q.name; }
};

class ThreadsUnderQuota : public ::testing::TestWithParam<Quota> {};

TEST_P(ThreadsUnderQuota, AreTheQuotasWholeCpusAtMost) {
  const auto& q = GetParam();
  EXPECT_EQ(threadsFor(q.affinity, q.cpuMax ? std::optional<std::string_view>(*q.cpuMax) : std::nullopt), q.threads);
}

INSTANTIATE_TEST_SUITE_P(
    CpuMax, ThreadsUnderQuota,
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

struct Membership {
  std::string name;
  std::string text;  // of /proc/self/cgroup
  std::optional<std::string> path;
  friend void PrintTo(const Membership& m, std::ostream* os) { *os << m.name; }
};

class CgroupOfProcess : public ::testing::TestWithParam<Membership> {};

TEST_P(CgroupOfProcess, IsTheUnifiedHierarchysLine) {
  EXPECT_EQ(udpproxy::cgroupPath(GetParam().text), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    ProcSelfCgroup, CgroupOfProcess,
    ::testing::Values(Membership{"Unified", "0::/system.slice/tarnwick.service\n", "/system.slice/tarnwick.service"},
                      Membership{"Root", "0::/\n", "/"},
                      Membership{"Hybrid", "12:cpu,cpuacct:/a\n1:name=systemd:/b\n0::/c/d\n", "/c/d"},
                      Membership{"NoNewline", "0::/x", "/x"},
                      Membership{"OnlyVersion1", "4:memory:/a\n1:cpu:/\n", std::nullopt},
                      Membership{"Empty", "", std::nullopt}, Membership{"NotAPath", "0::x\n", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// A cgroup tree of plain files in a scratch directory.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tarnwick-cgroup-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    root_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void cpuMax(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(root_ / path);
    std::ofstream(root_ / path / "cpu.max") << text;
  }
  std::optional<unsigned> quota(std::string_view path) { return udpproxy::cgroupQuotaCpus(root_.string(), path); }
  std::filesystem::path root_;
};

TEST_F(CgroupTree, TheTightestQuotaOnThePathApplies) {
  cpuMax("a", "400000 100000\n");
  cpuMax("a/b", "max 100000\n");
  cpuMax("a/b/c", "800000 100000\n");
  EXPECT_EQ(quota("/a/b/c"), 4u);  // a parent's quota binds its children
  cpuMax("a/b", "200000 100000\n");
  EXPECT_EQ(quota("/a/b/c"), 2u);
  EXPECT_EQ(quota("/a/b/c/"), 2u);
  EXPECT_EQ(quota("/a"), 4u);
  // A sibling's quota is not this cgroup's.
  cpuMax("z", "100000 100000\n");
  EXPECT_EQ(quota("/a/b/c"), 2u);
}

TEST_F(CgroupTree, NothingReadableIsNoQuota) {
  EXPECT_EQ(quota("/"), std::nullopt);
  EXPECT_EQ(quota("/no/such/group"), std::nullopt);
  cpuMax("a", "max 100000\n");
  cpuMax("a/b", "garbage\n");
  EXPECT_EQ(quota("/a/b"), std::nullopt);
  // Outside the namespace's root: nothing here is this process's cgroup.
  cpuMax("", "100000 100000\n");
  EXPECT_EQ(quota("/../.."), std::nullopt);
  EXPECT_EQ(quota("/"), 1u);  // the root of a namespace can carry a quota
}

TEST(Cpus, UsableThreadsAreAtLeastOneAndAtMostTheAffinity) {
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const unsigned threads = udpproxy::usableThreads();
  EXPECT_GE(threads, 1u);
  EXPECT_LE(threads, static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
