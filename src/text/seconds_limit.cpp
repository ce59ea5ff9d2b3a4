/*
 * Turns a whole-second limit into nanoseconds, or into no limit when the nanosecond count would
 * overflow.
 */
#include "text/seconds_limit.h"

namespace tarnwick::text {

std::optional<std::chrono::nanoseconds> seconds_to_limit(std::uint64_t seconds) {
  constexpr auto kMaxSeconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  if (seconds > kMaxSeconds) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace tarnwick::text
