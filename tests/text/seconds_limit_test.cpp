/*
 * Checks seconds_to_limit, which turns a whole count of seconds into a nanosecond duration, or
 * refuses it when the count would not fit.
 */
#include "text/seconds_limit.h"

#include <gtest/gtest.h>

namespace tarnwick::text {
namespace {

TEST(SecondsToLimit, GivesALimitWhileTheSecondsFitANanosecondCount) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  constexpr std::uint64_t kLast = 9'223'372'036;  // the most whole seconds a nanosecond count holds
  struct Case {
    std::uint64_t in;
    std::optional<nanoseconds> out;
  } cases[] = {
      {0, seconds(0)},         {1, seconds(1)},           {30, seconds(30)},
      {kLast, seconds(kLast)}, {kLast + 1, std::nullopt}, {UINT64_MAX, std::nullopt},
  };
  // kLast + 1 seconds is 9,223,372,037,000,000,000 ns, past the largest signed 64-bit count,
  // 9,223,372,036,854,775,807.
  for (const auto& c : cases) EXPECT_EQ(seconds_to_limit(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarnwick::text
