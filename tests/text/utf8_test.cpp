/*
 * Checks validation, lossy repair and decoding of UTF-8. The three whole-string functions run on
 * one shared table, so they must agree on where each ill-formed subpart starts and ends.
 * decode_utf8 is checked at single byte offsets, giving the code point, the byte length it spans
 * and whether it was well formed.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::text {
namespace {

// Held as a std::string so the table can join it to other bytes with +.
const std::string kFffd(kReplacementCharacter);

// Ill-formed input is taken in maximal ill-formed subparts: one U+FFFD each.
TEST(Utf8, ValidatesDecodesAndReplacesByMaximalSubparts) {
  // Take "\xe0\x80\x80": after E0 the next byte must be A0 to BF, so E0 alone is one subpart and
  // each 80 is a lone continuation byte, three U+FFFD in all. In "\xf0\x9f\x98\xc3\xa9" the valid
  // prefix F0 9F 98 is cut by the lead C3, giving one U+FFFD and then é.
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
    std::u32string code_points;
  } cases[] = {
      {"", true, "", U""},
      {"plain ascii", true, "plain ascii", U"plain ascii"},
      {std::string("\x00\x7f", 2), true, std::string("\x00\x7f", 2), std::u32string(U"\0\x7f", 2)},
      {"\xc3\xa9", true, "\xc3\xa9", U"\u00e9"},
      {"\xc2\x80\xdf\xbf", true, "\xc2\x80\xdf\xbf", U"\u0080\u07ff"},
      {"\xe0\xa0\x80\xef\xbf\xbf", true, "\xe0\xa0\x80\xef\xbf\xbf", U"\u0800\uffff"},
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true, "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       U"\U00010000\U0010ffff"},
      // A lone continuation byte, bytes that never lead, overlong leads.
      {"a\x80z", false, "a" + kFffd + "z", U"a\ufffdz"},
      {"\xc0\xaf", false, kFffd + kFffd, U"\ufffd\ufffd"},
      {"\xc1\xbf", false, kFffd + kFffd, U"\ufffd\ufffd"},
      {"\xf5\x80", false, kFffd + kFffd, U"\ufffd\ufffd"},
      {"\xff", false, kFffd, U"\ufffd"},
      // Overlong three- and four-byte forms, surrogates, beyond U+10FFFF: the lead alone.
      {"\xe0\x80\x80", false, kFffd + kFffd + kFffd, U"\ufffd\ufffd\ufffd"},
      {"\xed\xa0\x80", false, kFffd + kFffd + kFffd, U"\ufffd\ufffd\ufffd"},
      {"\xf0\x80\x80\x80", false, kFffd + kFffd + kFffd + kFffd, U"\ufffd\ufffd\ufffd\ufffd"},
      {"\xf4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd, U"\ufffd\ufffd\ufffd\ufffd"},
      // A sequence cut short is one subpart, however far it got.
      {"\xe2\x82", false, kFffd, U"\ufffd"},
      {"\xe2\x82x", false, kFffd + "x", U"\ufffdx"},
      {"\xf0\x9f\x98", false, kFffd, U"\ufffd"},
      {"\xf0\x9f\x98\xc3\xa9", false, kFffd + "\xc3\xa9", U"\ufffd\u00e9"},
      {"\xc3", false, kFffd, U"\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << testing::PrintToString(c.in);
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << testing::PrintToString(c.in);
    EXPECT_EQ(utf8_code_points(c.in), c.code_points) << testing::PrintToString(c.in);
  }
}

// The text ends with E2 82, the first two bytes of a three-byte sequence. From offset 10 that
// prefix is one invalid character of length 2. From offset 11 the continuation byte alone is one
// invalid character of length 1.
TEST(Utf8, DecodeGivesTheCharacterAndItsLengthAtAPlace) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x82";
  struct Step {
    std::size_t pos;
    char32_t code_point;
    std::size_t length;
    bool valid;
  } steps[] = {
      {0, U'a', 1, true},        {1, U'\u00e9', 2, true},
      {3, U'\u20ac', 3, true},   {6, U'\U0001F600', 4, true},
      {10, U'\ufffd', 2, false}, {11, U'\ufffd', 1, false},  // a continuation byte alone
  };
  for (const auto& s : steps) {
    // Offsets need not fall on a character start. An invalid read still reports U+FFFD and the
    // bytes it spans, so a caller can always step on by length.
    const Utf8Char c = decode_utf8(text, s.pos);
    EXPECT_EQ(c.code_point, s.code_point) << s.pos;
    EXPECT_EQ(c.length, s.length) << s.pos;
    EXPECT_EQ(c.valid, s.valid) << s.pos;
  }
}

}  // namespace
}  // namespace tarnwick::text
