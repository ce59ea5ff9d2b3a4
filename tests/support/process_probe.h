// What the fault tests measure about this process: open descriptors, heap and resident memory.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <string>

namespace tarnwick::testing {

std::size_t open_fds();

// What each open descriptor refers to, one per line (TCP sockets with their ports), for failure
// messages.
std::string fd_listing();

// Heap bytes in use now (freed blocks held back by a sanitizer not counted).
std::size_t live_heap_bytes();

// Resident set of this process in bytes.
std::size_t resident_bytes();

// Raises the soft limit on open files to `wanted` (or the hard limit); gives the new soft limit.
rlim_t raise_fd_limit(rlim_t wanted);

}  // namespace tarnwick::testing
