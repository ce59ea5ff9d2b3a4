/*
 * Checks shortest_text, which writes the shortest digits that read back as the same float or
 * double in one of three layouts, and narrow_to_float, which rounds a double to float. Fixed
 * tables pin where each layout switches between plain and exponent forms and how non-finite values
 * are written. A seeded sweep over raw bit patterns checks round trips, size bounds and the
 * fraction rules. A further table pins rounding at the edge of the float range.
 */
#include "text/float_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace tarnwick::text {
namespace {

constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Expected texts of one value in the Json, Decimal and DecimalBare layouts.
struct Case32 {
  float value;
  const char* json;
  const char* decimal;
  const char* bare;
};

// A null decimal or bare text means that layout is not checked for the value, whose plain form
// would run to hundreds of digits.
struct Case64 {
  double value;
  const char* json;
  const char* decimal;
  const char* bare;
};

// Json always shows a fraction part, in the mantissa once it takes the exponent form, and writes
// non-finite values as null. Decimal never uses an exponent and adds ".0" to whole values, and
// DecimalBare drops that ".0". For float the exponent form starts at 1e13 and below 1e-6, for
// double at 1e16 and below 1e-5.
TEST(ShortestDigits, LaysOutFloatsInEachLayout) {
  const Case32 floats[] = {
      {0.0f, "0.0", "0.0", "0"},
      {-0.0f, "-0.0", "-0.0", "-0"},
      {1.0f, "1.0", "1.0", "1"},
      {0.75f, "0.75", "0.75", "0.75"},
      {0.1f, "0.1", "0.1", "0.1"},
      {0.7f, "0.7", "0.7", "0.7"},
      {-2.5f, "-2.5", "-2.5", "-2.5"},
      {123456.7f, "123456.7", "123456.7", "123456.7"},
      {16777216.0f, "16777216.0", "16777216.0", "16777216"},
      {1e12f, "1000000000000.0", "1000000000000.0", "1000000000000"},
      // From 10^13 the JSON layout takes the exponent form, whole values with a fraction part.
      {1e13f, "1.0e13", "10000000000000.0", "10000000000000"},
      {1.5e13f, "1.5e13", "15000000000000.0", "15000000000000"},
      {1e-6f, "0.000001", "0.000001", "0.000001"},
      {1e-7f, "1.0e-7", "0.0000001", "0.0000001"},
      {1.5e-7f, "1.5e-7", "0.00000015", "0.00000015"},
      {3.4028235e38f, "3.4028235e38", "340282350000000000000000000000000000000.0",
       "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::denorm_min(), "1.0e-45",
       "0.000000000000000000000000000000000000000000001",
       "0.000000000000000000000000000000000000000000001"},
      {kInfF, "null", "inf", "inf"},
      {-kInfF, "null", "-inf", "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "null", "NaN", "NaN"},
  };
  for (const auto& c : floats) {
    EXPECT_EQ(shortest_text(c.value, FloatLayout::Json), c.json) << c.json;
    EXPECT_EQ(shortest_text(c.value, FloatLayout::Decimal), c.decimal) << c.json;
    EXPECT_EQ(shortest_text(c.value, FloatLayout::DecimalBare), c.bare) << c.json;
  }

  const Case64 doubles[] = {
      {0.0, "0.0", "0.0", "0"},
      {100.0, "100.0", "100.0", "100"},
      {0.30000000000000004, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000"},
      // From 10^16 the JSON layout takes the exponent form, whole values with a fraction part.
      {1e16, "1.0e16", "10000000000000000.0", "10000000000000000"},
      {-1e16, "-1.0e16", "-10000000000000000.0", "-10000000000000000"},
      {1.8446744073709552e19, "1.8446744073709552e19", "18446744073709552000.0",
       "18446744073709552000"},
      {1e300, "1.0e300", nullptr, nullptr},
      {1e-5, "0.00001", "0.00001", "0.00001"},
      {1e-6, "1.0e-6", "0.000001", "0.000001"},
      {1.5e-7, "1.5e-7", "0.00000015", "0.00000015"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308", nullptr, nullptr},
      {std::numeric_limits<double>::denorm_min(), "5.0e-324", nullptr, nullptr},
      {kInf, "null", "inf", "inf"},
      {-kInf, "null", "-inf", "-inf"},
      {kNaN, "null", "NaN", "NaN"},
  };
  for (const auto& c : doubles) {
    EXPECT_EQ(shortest_text(c.value, FloatLayout::Json), c.json) << c.json;
    if (c.decimal) {
      EXPECT_EQ(shortest_text(c.value, FloatLayout::Decimal), c.decimal) << c.json;
    }
    if (c.bare) {
      EXPECT_EQ(shortest_text(c.value, FloatLayout::DecimalBare), c.bare) << c.json;
    }
  }
  // The extremes fit the announced room.
  EXPECT_EQ(shortest_text(-std::numeric_limits<double>::denorm_min(), FloatLayout::Decimal).size(),
            327u);
  // The denorm_min text above counts the sign, "0.", 323 zeros and the digit 5, making 327 bytes.
  // This one counts the sign, 17 significant digits, 292 zeros and ".0", making 312 bytes.
  EXPECT_EQ(shortest_text(-std::numeric_limits<double>::max(), FloatLayout::Decimal).size(), 312u);
}

// Every layout reads back as the same value at its width; the JSON layout always shows a fraction
// part, so no whole value reads as an integer.
template <class T, class Bits>
void expect_round_trips(std::uint32_t seed) {
  // A fixed seed keeps the sampled bit patterns, and so any failure, reproducible.
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    // Raw bit patterns reach every exponent, subnormals and both zeros; the finite check just
    // below drops infinities and NaNs.
    const T value = std::bit_cast<T>(static_cast<Bits>(rng()));
    if (!std::isfinite(value)) continue;
    for (const FloatLayout layout :
         {FloatLayout::Json, FloatLayout::Decimal, FloatLayout::DecimalBare}) {
      const std::string text = shortest_text(value, layout);
      // Each layout is held to its own announced bound, the Json one apart from the two plain
      // ones.
      ASSERT_LE(text.size(), layout == FloatLayout::Json ? kShortestJsonMaxSize : kShortestMaxSize);
      T back = 0;
      // from_chars in its default general format accepts both plain and exponent texts, and the
      // end pointer check makes sure no byte is left unread.
      const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
      ASSERT_EQ(r.ec, std::errc()) << text;
      ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
      // Comparing bits tells -0 from 0, which == would not.
      ASSERT_EQ(std::bit_cast<Bits>(back), std::bit_cast<Bits>(value)) << text;
      if (layout == FloatLayout::Json) {
        // With no 'e', substr(0, npos) keeps the whole text, so the fraction check covers both
        // forms.
        const auto e = text.find('e');
        ASSERT_NE(text.substr(0, e).find('.'), std::string::npos) << text;
      } else {
        ASSERT_EQ(text.find('e'), std::string::npos) << text;
        // Only Decimal ends in ".0", and exactly when the value is whole; in DecimalBare a whole
        // value such as 100 prints as "100".
        ASSERT_EQ(text.ends_with(".0"),
                  layout == FloatLayout::Decimal && value == std::trunc(value))
            << text;
      }
    }
  }
}

TEST(ShortestDigits, ReadsBackAsTheSameValueAtEitherWidth) {
  expect_round_trips<float, std::uint32_t>(7);
  expect_round_trips<double, std::uint64_t>(11);
}

// A double is rounded to the nearest float with ties to even. Values past the float range become
// the infinity of their sign, and tiny values become zero of their sign.
TEST(NarrowToFloat, RoundsToNearestAndOverflowsToInfinityOfTheSign) {
  const double max = std::numeric_limits<float>::max();
  // The largest float has an all-ones 24-bit significand at exponent 127, so its last place is
  // 2^104. Max plus 2^103 is exactly halfway to 2^128, where the odd significand rounds up and
  // overflows to infinity. Max plus 2^102 stays below halfway and rounds down to max.
  const double half_ulp = std::ldexp(1.0, 103);  // half a unit in the last place of the largest
  struct Case {
    double value;
    float expected;
  } cases[] = {
      {0.5, 0.5f},
      {0.1, 0.1f},
      {-0.0, -0.0f},
      {1e-50, 0.0f},
      {max, std::numeric_limits<float>::max()},
      {max + half_ulp / 2, std::numeric_limits<float>::max()},
      {max + half_ulp, kInfF},
      {-(max + half_ulp), -kInfF},
      {1e39, kInfF},
      {-1e300, -kInfF},
      {kInf, kInfF},
  };
  for (const auto& c : cases) {
    const float got = narrow_to_float(c.value);
    // Bit comparison also checks that -0.0 stays negative and that 1e-50 gives +0.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(c.expected))
        << c.value;
  }
  // NaN is checked on its own, as NaN never compares equal and its bits need not match one fixed
  // pattern.
  EXPECT_TRUE(std::isnan(narrow_to_float(kNaN)));
}

}  // namespace
}  // namespace tarnwick::text
