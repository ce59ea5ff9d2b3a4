/*
 * Works out a CPU count from the affinity mask and then from cgroup quotas. It reads the process's
 * cgroup paths, matches them to the cgroup mounts in mountinfo, and walks from each mount point
 * down the cgroup's folders, keeping the smallest quota. Both v2 and v1 are read when present. Any
 * parse or read that fails gives no value, so an odd or missing file leaves the count unlimited.
 */
#include "net/cpu_budget.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <thread>
#include <vector>

namespace tarnwick::net {
namespace {

// `base` and `relative` with one slash between them.
std::string joined(std::string_view base, std::string_view relative) {
  while (base.ends_with('/')) base.remove_suffix(1);
  while (relative.starts_with('/')) relative.remove_prefix(1);
  std::string path(base);
  path += '/';
  path += relative;
  return path;
}

// Kernel files end their values with a newline.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  text = trimmed(text);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole trimmed text must be digits: "-1" or "12abc" give no value, which is how a v1 quota
  // of -1 reads as none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<unsigned> whole_cpus(std::uint64_t quota, std::uint64_t period) {
  if (period == 0) return std::nullopt;
  // Rounds up: a quota of 150000 per period of 100000 is 1 plus a remainder, so 2, and 50000 gives
  // 1. The clamp keeps a zero quota at 1 and a huge one within unsigned range.
  const std::uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(cpus, 1, 1u << 20));
}

std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(by);
    // Always yields at least one part: "" gives one empty part, and "a,,b" gives "a", "", "b".
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool lists(std::string_view comma_list, std::string_view item) {
  const auto items = split(comma_list, ',');
  return std::ranges::find(items, item) != items.end();
}

// mountinfo writes space, tab, newline and backslash in paths as three octal digits.
std::string unescape_octal(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Needs the backslash plus three more characters; "\040" becomes one character of value 32, a
    // space. A backslash not followed by three octal digits is copied as it is.
    if (field[i] == '\\' && field.size() - i >= 4) {
      const auto d = field.substr(i + 1, 3);
      if (std::ranges::all_of(d, [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Plain reads: the streams library would touch half a megabyte of its code for a few lines.
std::optional<std::string> read_small_file(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The smallest quota on the cgroup folder and its ancestors up to the hierarchy's mount point.
template <typename ReadQuota>
std::optional<unsigned> smallest_quota(std::string_view root, const CgroupMount& mount,
                                       std::string_view cgroup, ReadQuota read_quota) {
  std::string_view relative = cgroup;
  if (mount.root != "/") {
    // A cgroup outside the mounted part cannot be reached; its mount point is the nearest view.
    const bool inside = relative.starts_with(mount.root) && (relative.size() == mount.root.size() ||
                                                             relative[mount.root.size()] == '/');
    // With mount root /kube and cgroup /kube/pod1, the walk goes below the mount point into /pod1.
    // A cgroup /kubernetes is not inside /kube, because of the check for a following slash, and
    // walks nothing.
    relative = inside ? relative.substr(mount.root.size()) : std::string_view();
  }
  // The quota of a cgroup binds every cgroup below it: each folder from the top down counts.
  std::string dir = joined(root, mount.mount_point);
  // The mount point's own quota counts too; a folder with no readable quota leaves the smallest so
  // far unchanged.
  std::optional<unsigned> smallest = read_quota(dir);
  for (std::string_view part : split(relative, '/')) {
    // Empty parts come from leading or doubled slashes; "." and ".." are skipped so the walk never
    // climbs above the mount point.
    if (part.empty() || part == "." || part == "..") continue;
    dir = joined(dir, part);
    if (const auto quota = read_quota(dir)) smallest = std::min(smallest.value_or(*quota), *quota);
  }
  return smallest;
}

}  // namespace

std::optional<unsigned> cpu_max_quota(std::string_view cpu_max) {
  const auto fields = split(trimmed(cpu_max), ' ');
  // A text with other than two fields, or with "max" as the quota, means no limit.
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  const auto quota = parse_u64(fields[0]);
  const auto period = parse_u64(fields[1]);
  if (!quota || !period) return std::nullopt;
  return whole_cpus(*quota, *period);
}

std::optional<unsigned> cfs_quota(std::string_view quota_us, std::string_view period_us) {
  const auto quota = parse_u64(quota_us);  // -1, no quota, is no number here
  const auto period = parse_u64(period_us);
  if (!quota || !period) return std::nullopt;
  return whole_cpus(*quota, *period);
}

std::optional<CgroupMount> find_cgroup_mount(std::string_view mountinfo, bool v1) {
  for (std::string_view line : split(mountinfo, '\n')) {
    const auto fields = split(line, ' ');
    const auto dash = std::ranges::find(fields, std::string_view("-"));
    // In the proc format, optional fields end at a lone "-", after which come the file system
    // type, the source and the super options. fields[3] is the mounted root and fields[4] the
    // mount point, and the first matching line wins.
    if (fields.size() < 5 || std::distance(dash, fields.end()) < 4) continue;
    const std::string_view type = dash[1];
    const std::string_view options = dash[3];
    const bool match = v1 ? type == "cgroup" && lists(options, "cpu") : type == "cgroup2";
    if (match) return CgroupMount{unescape_octal(fields[3]), unescape_octal(fields[4])};
  }
  return std::nullopt;
}

std::optional<std::string> find_cgroup_path(std::string_view proc_cgroup, bool v1) {
  for (std::string_view line : split(proc_cgroup, '\n')) {
    const std::size_t first = line.find(':');
    // Lines with fewer than two colons are skipped; the path after the second colon may itself
    // hold colons.
    const std::size_t second = line.find(':', first == std::string_view::npos ? first : first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    // A v1 line lists its controllers separated by commas, as in "4:cpu,cpuacct:/user"; the v2
    // line is "0::" followed by the path.
    const bool match = v1 ? lists(controllers, "cpu") : id == "0" && controllers.empty();
    if (match) return std::string(line.substr(second + 1));
  }
  return std::nullopt;
}

std::optional<unsigned> cgroup_cpu_quota(std::string_view root) {
  const auto cgroups = read_small_file(joined(root, "proc/self/cgroup"));
  const auto mountinfo = read_small_file(joined(root, "proc/self/mountinfo"));
  if (!cgroups || !mountinfo) return std::nullopt;
  std::optional<unsigned> smallest;
  const auto take = [&](std::optional<unsigned> quota) {
    if (quota) smallest = std::min(smallest.value_or(*quota), *quota);
  };
  const auto v2_mount = find_cgroup_mount(*mountinfo, false);
  const auto v2_path = find_cgroup_path(*cgroups, false);
  if (v2_mount && v2_path)
    take(smallest_quota(root, *v2_mount, *v2_path, [](const std::string& dir) {
      const auto text = read_small_file(joined(dir, "cpu.max"));
      return text ? cpu_max_quota(*text) : std::nullopt;
    }));
  const auto v1_mount = find_cgroup_mount(*mountinfo, true);
  const auto v1_path = find_cgroup_path(*cgroups, true);
  if (v1_mount && v1_path)
    take(smallest_quota(root, *v1_mount, *v1_path, [](const std::string& dir) {
      const auto quota = read_small_file(joined(dir, "cpu.cfs_quota_us"));
      const auto period = read_small_file(joined(dir, "cpu.cfs_period_us"));
      return quota && period ? cfs_quota(*quota, *period) : std::nullopt;
    }));
  return smallest;
}

unsigned usable_cpu_count() {
  unsigned cpus = std::thread::hardware_concurrency();
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0)
    cpus = static_cast<unsigned>(CPU_COUNT(&mask));
  if (const auto quota = cgroup_cpu_quota()) cpus = std::min(cpus, *quota);
  // When the mask cannot be read, the count from hardware_concurrency stands, and that may be 0
  // when unknown; this keeps the result at least 1.
  return std::max(1u, cpus);
}

}  // namespace tarnwick::net
