#include "net/cpu_budget.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace tarnwick::net {
namespace {

namespace fs = std::filesystem;

TEST(CpuBudget, QuotaTextsInWholeCpusRoundedUp) {
  struct Case {
    const char* cpu_max;
    std::optional<unsigned> cpus;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt},
      {"100000 100000\n", 1u},
      {"150000 100000\n", 2u},
      {"50000 100000\n", 1u},
      {"1000 100000", 1u},
      {"400000 100000\n", 4u},
      {"100000 0\n", std::nullopt},
      {"", std::nullopt},
      {"max\n", std::nullopt},
      {"12x 100000\n", std::nullopt},
      {"-5 100000\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_max_quota(c.cpu_max), c.cpus) << c.cpu_max;

  EXPECT_EQ(cfs_quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cfs_quota("250000\n", "100000\n"), 3u);
  EXPECT_EQ(cfs_quota("20000\n", "100000\n"), 1u);
  EXPECT_EQ(cfs_quota("200000\n", "0\n"), std::nullopt);
}

// A host in hybrid mode: cgroup v1 controllers beside the v2 hierarchy at /sys/fs/cgroup/unified.
constexpr const char* kHybridMountinfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
constexpr const char* kHybridCgroup =
    "9:name=systemd:/user.slice\n"
    "3:cpuset:/\n"
    "2:cpu,cpuacct:/user.slice/app\n"
    "0::/user.slice/app\n";

TEST(CpuBudget, FindsEachHierarchyAndTheProcessCgroupInIt) {
  const auto v2 = find_cgroup_mount(kHybridMountinfo, false);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->mount_point, "/sys/fs/cgroup/unified");
  EXPECT_EQ(v2->root, "/");
  const auto v1 = find_cgroup_mount(kHybridMountinfo, true);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->mount_point, "/sys/fs/cgroup/cpu,cpuacct");  // not cpuset's
  EXPECT_EQ(find_cgroup_path(kHybridCgroup, false), "/user.slice/app");
  EXPECT_EQ(find_cgroup_path(kHybridCgroup, true), "/user.slice/app");

  // Paths with spaces come octal-escaped; a line without the separator is skipped.
  const auto escaped = find_cgroup_mount(
      "1 2 3:4 /\n"
      "5 6 0:7 /a\\040b /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n",
      false);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->root, "/a b");
  EXPECT_EQ(escaped->mount_point, "/sys/fs/my cgroup");

  EXPECT_FALSE(find_cgroup_mount("32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n", false));
  EXPECT_FALSE(find_cgroup_path("0::/only-v2\n", true));
  EXPECT_FALSE(find_cgroup_path("3:cpuset:/\n", false));
}

// A fixture tree standing for "/": the files the lookup reads, written below a temporary folder.
class CgroupTree : public ::testing::Test {
 protected:
  CgroupTree() {
    std::string pattern = (fs::temp_directory_path() / "tarnwick-cgroup-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~CgroupTree() override { fs::remove_all(root_); }

  void write(const std::map<std::string, std::string>& files) const {
    for (const auto& [relative, text] : files) {
      const auto file = root_ / relative;
      fs::create_directories(file.parent_path());
      std::ofstream(file) << text;
    }
  }

  fs::path root_;
};

TEST_F(CgroupTree, TheSmallestQuotaOnTheCgroupOrAboveItCounts) {
  const std::string mountinfo = "42 32 0:39 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  write({{"proc/self/cgroup", "0::/user.slice/app/worker\n"},
         {"proc/self/mountinfo", mountinfo},
         {"sys/fs/cgroup/user.slice/cpu.max", "300000 100000\n"},
         {"sys/fs/cgroup/user.slice/app/cpu.max", "150000 100000\n"},
         {"sys/fs/cgroup/user.slice/app/worker/cpu.max", "max 100000\n"}});
  EXPECT_EQ(cgroup_cpu_quota(root_.string()), 2u);

  write({{"sys/fs/cgroup/user.slice/app/cpu.max", "max 100000\n"}});
  EXPECT_EQ(cgroup_cpu_quota(root_.string()), 3u);

  write({{"sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}});
  EXPECT_EQ(cgroup_cpu_quota(root_.string()), std::nullopt);
}

TEST_F(CgroupTree, AContainerSeesItsOwnCgroupAtTheMountPoint) {
  // A cgroup namespace: the process is at "/" of a hierarchy whose top carries the quota.
  write({{"proc/self/cgroup", "0::/\n"},
         {"proc/self/mountinfo", "42 32 0:39 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
         {"sys/fs/cgroup/cpu.max", "200000 100000\n"}});
  EXPECT_EQ(cgroup_cpu_quota(root_.string()), 2u);
}

TEST_F(CgroupTree, CgroupV1QuotaBesideAnUnlimitedV2Hierarchy) {
  // The mounted v1 hierarchy starts at the container's own cgroup.
  write({{"proc/self/cgroup", "4:cpu,cpuacct:/docker/abc\n0::/\n"},
         {"proc/self/mountinfo",
          "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n"
          "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
         {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "50000\n"},
         {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
         {"sys/fs/cgroup/unified/cgroup.procs", ""}});
  EXPECT_EQ(cgroup_cpu_quota(root_.string()), 1u);

  write({{"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"}});
  EXPECT_EQ(cgroup_cpu_quota(root_.string()), std::nullopt);

  // A cgroup whose name only starts like the mounted one lies outside it: not "d/x" below it.
  write({{"proc/self/cgroup", "4:cpu,cpuacct:/docker/abcd/x\n0::/\n"},
         {"sys/fs/cgroup/cpu/d/x/cpu.cfs_quota_us", "300000\n"},
         {"sys/fs/cgroup/cpu/d/x/cpu.cfs_period_us", "100000\n"}});
  EXPECT_EQ(cgroup_cpu_quota(root_.string()), std::nullopt);
}

TEST_F(CgroupTree, NothingToReadIsNoQuota) {
  EXPECT_EQ(cgroup_cpu_quota(root_.string()), std::nullopt);
  write({{"proc/self/cgroup", "0::/a\n"}, {"proc/self/mountinfo", ""}});
  EXPECT_EQ(cgroup_cpu_quota(root_.string()), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::net
