// How many CPUs the process may use: the CPUs of its affinity mask, cut down by a cgroup CPU
// quota (cgroup v2 `cpu.max`, cgroup v1 `cpu.cfs_quota_us` / `cpu.cfs_period_us`) on its own
// cgroup or any cgroup above it. The runtime starts one worker per such CPU.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::net {

// The CPUs the process may use, at least 1: the affinity mask's CPUs (the machine's count when
// the mask cannot be read), no more than the quota rounded up.
unsigned usable_cpu_count();

// The smallest quota, in whole CPUs rounded up, set on the process's cgroups as the files below
// `root` show them (`root`/proc/self/cgroup, `root`/proc/self/mountinfo, the mounted cgroup
// folders under `root`); none when no quota is set or nothing can be read.
std::optional<unsigned> cgroup_cpu_quota(std::string_view root = "/");

// The text of a cgroup v2 `cpu.max` ("max 100000", "150000 100000") in whole CPUs, rounded up.
std::optional<unsigned> cpu_max_quota(std::string_view cpu_max);
// The same from cgroup v1's two numbers (a quota of -1 is none).
std::optional<unsigned> cfs_quota(std::string_view quota_us, std::string_view period_us);

// A mounted cgroup hierarchy, from one line of /proc/self/mountinfo.
struct CgroupMount {
  std::string root;         // the folder of the hierarchy that is mounted ("/" mostly)
  std::string mount_point;  // where it is mounted
};
// The cgroup v2 mount (`v1` false) or the cgroup v1 mount holding the cpu controller (`v1` true).
std::optional<CgroupMount> find_cgroup_mount(std::string_view mountinfo, bool v1);
// The process's cgroup within the v2 hierarchy (`v1` false: the "0::" line) or within the v1
// hierarchy of the cpu controller, from the text of /proc/self/cgroup.
std::optional<std::string> find_cgroup_path(std::string_view proc_cgroup, bool v1);

}  // namespace tarnwick::net
