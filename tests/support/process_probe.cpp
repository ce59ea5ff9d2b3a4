/*
 * Reads this process's own state from /proc and from the allocator, so fault tests can compare
 * open descriptors, heap and resident memory before and after a run. Both open_fds and fd_listing
 * walk /proc/self/fd and skip the dot entries. fd_listing adds the /proc/net/tcp row of each
 * socket through socket_ports. live_heap_bytes asks the sanitizer runtime when one is built in,
 * and otherwise asks mallinfo2.
 */
#include "support/process_probe.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tarnwick::testing {
namespace {

// " tcp 7F000001:A3F2 -> 7F000001:1F90 st 01" for a TCP socket inode, "" for other sockets.
std::string socket_ports(const std::string& inode) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  // Skips the column header line.
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
    // The tenth whitespace-separated field is the socket inode; the fields before it are read only
    // to reach it.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> node;
    if (node == inode) return " tcp " + local + " -> " + remote + " st " + state;
  }
  return "";
}

}  // namespace

std::size_t open_fds() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return n - 1;  // the directory stream itself
}

std::string fd_listing() {
  std::string out;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char target[256] = {};
      const std::string path = std::string("/proc/self/fd/") + entry->d_name;
      // readlink writes no terminator, so the zeroed buffer and the one byte kept free keep target
      // terminated; longer targets are cut at 255 bytes.
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      std::string what = n > 0 ? target : "?";
      // For "socket:[12345]", substr(8, size - 9) drops the "socket:[" prefix and the closing
      // bracket, leaving "12345".
      if (what.starts_with("socket:[")) what += socket_ports(what.substr(8, what.size() - 9));
      out += std::string(entry->d_name) + " -> " + what + "\n";
    }
    ::closedir(dir);
  }
  return out;
}

std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = ::mallinfo2();
  // uordblks counts bytes in allocated arena chunks and hblkhd counts bytes in mmapped blocks, so
  // the sum covers both kinds of allocation.
  return info.uordblks + info.hblkhd;
#endif
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  // The second statm field is resident pages; an unreadable file leaves it 0.
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

rlim_t raise_fd_limit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Only raises the limit, never lowers it. A wish above the hard limit is capped: for example,
  // wanted 65536 with a hard limit of 4096 gives 4096. Re-reading reports what the kernel actually
  // kept.
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace tarnwick::testing
