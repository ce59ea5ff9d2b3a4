/*
 * Checks debug_quoted, which wraps a string in double quotes and escapes it, and
 * append_debug_quoted, which writes the same quoted text onto the end of an existing string.
 */
#include "text/debug_form.h"

#include <gtest/gtest.h>

namespace tarnwick::text {
namespace {

TEST(DebugQuoted, EscapesLikeTheDebugFormOfAString) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain text", R"("plain text")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"windows path", R"(C:\Users\me\tarnwick.yaml)", R"("C:\\Users\\me\\tarnwick.yaml")"},
      {"named escapes", std::string("\t\r\n\0end", 7), R"("\t\r\n\0end")"},
      {"other controls", "\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"C1 control", "a\xc2\x85z", R"("a\u{85}z")"},
      {"apostrophe kept", "it's", R"("it's")"},
      {"non-ASCII letters kept", "héllo ωορλδ 日本 😀", R"("héllo ωορλδ 日本 😀")"},
      {"combining mark", "e\xcc\x81", R"("e\u{301}")"},
      {"combining mark first", "\xcc\x81x", R"("\u{301}x")"},
      {"no-break space", "a\xc2\xa0z", R"("a\u{a0}z")"},
      {"zero-width space", "a\xe2\x80\x8bz", R"("a\u{200b}z")"},
      {"line separator", "\xe2\x80\xa8", R"("\u{2028}")"},
      {"byte order mark", "\xef\xbb\xbfx", R"("\u{feff}x")"},
      {"private use", "\xee\x80\x80", R"("\u{e000}")"},
      {"noncharacter", "\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},
      {"space kept", " a b ", R"(" a b ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.name;
}

// Each ill-formed run comes out as one raw U+FFFD, not as an escape, so malformed input and a real
// U+FFFD give the same text.
TEST(DebugQuoted, ReadsMalformedBytesAsReplacementCharacters) {
  EXPECT_EQ(debug_quoted("a\xff"
                         "b"),
            "\"a\xef\xbf\xbd"
            "b\"");
  // A truncated four-byte sequence must not leak its bytes.
  EXPECT_EQ(debug_quoted("\xf0\x9f\x98"), "\"\xef\xbf\xbd\"");
  EXPECT_EQ(debug_quoted("\xef\xbf\xbd"), "\"\xef\xbf\xbd\"");
}

// The existing content stays in front and nothing is cleared.
TEST(DebugQuoted, AppendsAfterExistingText) {
  std::string out = "NotFound(";
  append_debug_quoted("x\"", out);
  EXPECT_EQ(out, R"(NotFound("x\"")");
}

}  // namespace
}  // namespace tarnwick::text
