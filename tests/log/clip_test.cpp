/*
 * Checks that clip, formatted through fmt, passes text up to the limit unchanged. Longer text is
 * cut at the limit, backing up to the start of any UTF-8 character the cut would split, and then
 * gets an ellipsis and the full byte length.
 */
#include "log/clip.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::log {
namespace {

TEST(Clip, CutsLongTextsWithTheirLengthAndNeverHalfACharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string shown;
  };
  const Case cases[] = {
      {"short", "gpt-4o", 256, "gpt-4o"},
      {"at the limit", std::string(256, 'm'), 256, std::string(256, 'm')},
      {"over the limit", std::string(300, 'm'), 256, std::string(256, 'm') + "\u2026(300 bytes)"},
      {"two-byte character across the cut", "abc\xc3\xa9z", 4, "abc\u2026(6 bytes)"},
      {"three-byte character across the cut",
       "ab\xe2\x82\xac"
       "cd",
       4, "ab\u2026(7 bytes)"},
      {"character ending at the cut", "ab\xc3\xa9z", 4, "ab\xc3\xa9\u2026(5 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fmt::format("model={}", clip(c.text, c.limit)), "model=" + c.shown);
  }
  // With no limit given, 256 bytes of the 2 MiB text are shown.
  EXPECT_EQ(fmt::format("{}", clip(std::string(2 * 1024 * 1024, 'm'))).size(),
            256 + std::string("\u2026(2097152 bytes)").size());
}

}  // namespace
}  // namespace tarnwick::log
