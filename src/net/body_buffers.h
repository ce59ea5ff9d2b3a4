// Body buffers kept per thread: a request body that is written, sent and dropped on every request
// reuses the room of an earlier one instead of asking the heap each time. Each thread (one per
// worker) has its own few buffers, with no lock.
#pragma once

#include <string>

namespace tarnwick::net {

// An empty string, with the room of a buffer given back earlier on this thread when there is one.
std::string take_body_buffer();

// Keeps the buffer's room for a later take on this thread; dropped when the thread keeps enough
// already or when its room is large (a burst of big bodies must not stay held).
void give_body_buffer(std::string&& buffer);

}  // namespace tarnwick::net
