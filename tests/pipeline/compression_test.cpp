#include "pipeline/compression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/builders.h"

namespace tarnwick::pipeline {
namespace {

using testing::message;
using wire::ChatMessage;
using wire::Role;

config::TextCompressionConfig limit(std::uint64_t n) {
  config::TextCompressionConfig c;
  c.max_files_in_listing = n;
  return c;
}

std::string numbered_lines(int count, std::string_view line_break) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    out += "line " + std::to_string(i);
    out += line_break;
  }
  return out;
}

TEST(CompressText, CutsToTheLineLimitWithHeader) {
  const std::string header_21 = "[Output truncated: 21 lines -> showing first 20]\n";
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::string text;
    std::string expected;
  } cases[] = {
      {"exactly the limit", 20, numbered_lines(20, "\n"), numbered_lines(20, "\n")},
      {"one over the limit", 20, numbered_lines(21, "\n"), header_21 + numbered_lines(20, "\n")},
      {"one over without final break", 20, numbered_lines(20, "\n") + "line 21",
       header_21 + numbered_lines(20, "\n")},
      {"CRLF over the limit", 20, numbered_lines(21, "\r\n"), header_21 + numbered_lines(20, "\n")},
      {"CRLF within the limit", 20, numbered_lines(20, "\r\n"), numbered_lines(20, "\r\n")},
      {"blank lines count", 2, "\n\n\n", "[Output truncated: 3 lines -> showing first 2]\n\n\n"},
      {"final break opens no line", 2, "a\nb\n", "a\nb\n"},
      {"only the CR before LF is dropped", 1, "a\r\r\nb",
       "[Output truncated: 2 lines -> showing first 1]\na\r\n"},
      {"lone CR is no break", 1, "a\rb\r", "a\rb\r"},
      {"limit zero, text", 0, "x", "[Output truncated: 1 lines -> showing first 0]\n"},
      {"limit zero, single break", 0, "\n", "[Output truncated: 1 lines -> showing first 0]\n"},
      {"limit zero, empty text", 0, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compress_text(limit(c.limit), std::string_view(c.text)), c.expected) << c.name;
    EXPECT_EQ(compress_text(limit(c.limit), std::string(c.text)), c.expected) << c.name;
  }
}

// Line feeds are counted a block at a time: the count must be exact for texts of every length
// and for texts longer than one run of blocks (4080 bytes), where the partial sums are added up.
TEST(CompressText, CountsEveryLineOfLongTexts) {
  for (const int count : {1, 15, 16, 17, 255, 256, 1000, 5000}) {
    const std::string text = std::string(count % 13, 'x') + std::string(count, '\n');
    const std::string expected = "[Output truncated: " + std::to_string(count) +
                                 " lines -> showing first 0]\n";
    EXPECT_EQ(compress_text(limit(0), std::string_view(text)), expected) << count;
  }
  const std::string prose = std::string(5000, 'p') + "\n" + std::string(5000, 'q');
  EXPECT_EQ(compress_text(limit(1), std::string_view(prose)),
            "[Output truncated: 2 lines -> showing first 1]\n" + std::string(5000, 'p') + "\n");
  EXPECT_EQ(compress_text(limit(2), std::string_view(prose)), prose);
}

TEST(CompressMessages, TurnsUserMessagesIntoCompressedPlainText) {
  ChatMessage parts_user =
      message(Role::User, wire::ContentParts{wire::TextPart{"look"},
                                             wire::ImageUrlPart{{"https://x/a.png", "high"}},
                                             wire::TextPart{"here"}});
  parts_user.name = "dev";
  ChatMessage long_user = message(Role::User, std::string("1\n2\n3\n4"));
  long_user.tool_call_id = "call-1";
  ChatMessage assistant = message(Role::Assistant, std::string("1\n2\n3\n4"));
  assistant.tool_calls = std::vector<wire::ToolCall>{{"call-1", "function", {"ls", "{}"}}};
  const ChatMessage tool = message(Role::Tool, wire::ContentParts{wire::TextPart{"1\n2\n3\n4"}});
  const ChatMessage system = message(Role::System, std::string("1\n2\n3\n4"));
  const std::vector<ChatMessage> input = {system, parts_user, assistant, tool, long_user};

  ChatMessage parts_expected = message(Role::User, std::string("look\nhere"));
  parts_expected.name = "dev";
  ChatMessage long_expected =
      message(Role::User, std::string("[Output truncated: 4 lines -> showing first 3]\n1\n2\n3\n"));
  long_expected.tool_call_id = "call-1";
  const std::vector<ChatMessage> expected = {system, parts_expected, assistant, tool,
                                             long_expected};

  EXPECT_EQ(compress_messages(limit(3), input), expected);
  std::vector<ChatMessage> owned = input;
  EXPECT_EQ(compress_messages(limit(3), std::move(owned)), expected);
  EXPECT_TRUE(compress_messages(limit(3), std::vector<ChatMessage>{}).empty());
}

TEST(CompressMessages, ImageOnlyUserMessageBecomesEmptyString) {
  const std::vector<ChatMessage> input = {
      message(Role::User, wire::ContentParts{wire::ImageUrlPart{{"a.png", std::nullopt}}})};
  const auto out = compress_messages(limit(20), input);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].content, wire::MessageContent(std::string()));
}

}  // namespace
}  // namespace tarnwick::pipeline
