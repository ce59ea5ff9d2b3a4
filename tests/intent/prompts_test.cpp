/*
 * Pins the exact classification prompts: their sizes, their ASCII-only bytes, the line layout of
 * the main prompt, and the system prompt and separator that the classifier places before the
 * user's text.
 */
#include "intent/prompts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarnwick::intent {
namespace {

// Splits on every line feed, keeping empty lines and the piece after the last feed, so "a\n" gives
// {"a", ""}. On the last pass, end is npos, and substr clamps the length to what remains.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = text.find('\n', pos);
    lines.emplace_back(text.substr(pos, end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return lines;
}

// With no final line feed the split yields exactly 16 lines. The prompt names no UNKNOWN category
// anywhere.
TEST(ClassificationPrompt, HasItsSixteenAsciiLinesWithoutFinalLineFeed) {
  EXPECT_EQ(kClassificationPrompt.size(), 872u);
  EXPECT_TRUE(std::all_of(kClassificationPrompt.begin(), kClassificationPrompt.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_NE(kClassificationPrompt.back(), '\n');

  const auto lines = split_lines(kClassificationPrompt);
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], "You are an intent classifier for a code assistant.");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[7],
            "- EXPLORATION: \"How does this work?\", \"Find where X is defined\", understanding "
            "codebases");
  EXPECT_EQ(lines[11], "");
  EXPECT_EQ(lines[13],
            "{\"intent\": \"CATEGORY\", \"confidence\": 0.0-1.0, \"reasoning\": \"brief "
            "explanation\", \"sub_intent\": optional}");
  EXPECT_EQ(lines[14], "");
  EXPECT_EQ(lines[15], "Only output the JSON, nothing else.");
  EXPECT_EQ(kClassificationPrompt.find("UNKNOWN"), std::string_view::npos);
}

TEST(ClassificationPrompt, SystemPromptAndSeparatorAreExact) {
  EXPECT_EQ(kClassificationSystemPrompt.size(), 76u);
  EXPECT_EQ(kClassificationSystemPrompt,
            "You are a JSON-only response bot. Respond with valid JSON only, no markdown.");
  // The classifier puts this separator between kClassificationPrompt and the user's joined text.
  EXPECT_EQ(kUserRequestSeparator, "\n\nUser request:\n");
}

}  // namespace
}  // namespace tarnwick::intent
