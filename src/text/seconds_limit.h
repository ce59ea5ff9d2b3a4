// A time limit configured in whole seconds, as a duration for the outgoing client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tarnwick::text {

// `seconds` as nanoseconds; nullopt (no limit) when they do not fit a nanosecond count, since such
// a limit is never reached. The same bound holds for every peer.
std::optional<std::chrono::nanoseconds> seconds_to_limit(std::uint64_t seconds);

}  // namespace tarnwick::text
