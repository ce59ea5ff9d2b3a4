/*
 * Checks the Unicode case mapping and white-space trimming of text/case.h against fixed input and
 * output pairs, where a mapping may change the byte length of the text.
 */
#include "text/case.h"

#include <gtest/gtest.h>

namespace tarnwick::text {
namespace {

// The sigma becomes the final form only at a word end, and does so in each word of a phrase; İ
// lowers to i plus a combining dot above, so one code point grows to two.
TEST(ToLower, AppliesFullMappingAndFinalSigma) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ÀB", "àb"},
      {"ΟΔΟΣ", "οδος"},
      {"ΟΔΟΣ ΟΔΟΣ", "οδος οδος"},
      {"İ", "i\xcc\x87"},
      {"Hello World", "hello world"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(ToUpper, AppliesFullMapping) {
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_upper("simple_code"), "SIMPLE_CODE");
  EXPECT_EQ(to_upper("ﬁ"), "FI");
}

TEST(TrimWhiteSpace, DropsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space(" \t\n{x}\r\n"), "{x}");
  EXPECT_EQ(trim_white_space("\u00a0\u3000a b\u2028"), "a b");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");  // zero width space is no White_Space
}

}  // namespace
}  // namespace tarnwick::text
