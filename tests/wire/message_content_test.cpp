#include "wire/message_content.h"

#include <gtest/gtest.h>

namespace tarnwick::wire {
namespace {

ContentPart text(const char* t) { return TextPart{t}; }
ContentPart image(const char* url, std::optional<std::string> detail = std::nullopt) {
  return ImageUrlPart{ImageUrl{url, std::move(detail)}};
}

TEST(MessageContentText, JoinsTextPartsWithLineFeedsAndLeavesImagesOut) {
  struct Case {
    MessageContent content;
    std::string text;
  } cases[] = {
      {std::string("plain"), "plain"},
      {ContentParts{}, ""},
      {ContentParts{image("u")}, ""},
      {ContentParts{text("a"), image("u"), text("b")}, "a\nb"},
      {ContentParts{text(""), text("b")}, "\nb"},
      {ContentParts{text(""), text("")}, "\n"},
      {ContentParts{image("u"), text("x"), image("v")}, "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_content_text(c.content), c.text);
    EXPECT_EQ(fmt::format("{}", c.content), c.text);
  }
}

TEST(MessageContentText, DisplayFormIgnoresWidthAndFill) {
  const MessageContent content = ContentParts{text("ab")};
  EXPECT_EQ(fmt::format("[{:>40}]", content), "[ab]");
  EXPECT_EQ(fmt::format("[{:*^9.1}]", MessageContent{std::string("xyz")}), "[xyz]");
}

TEST(MessageContentContains, SearchesTheTextAsBytes) {
  const MessageContent parts = ContentParts{text("ab"), image("cd"), text("ef")};
  EXPECT_TRUE(message_content_contains(parts, ""));
  EXPECT_TRUE(message_content_contains(MessageContent{std::string()}, ""));
  EXPECT_TRUE(message_content_contains(parts, "b\ne"));
  EXPECT_FALSE(message_content_contains(parts, "be"));
  EXPECT_FALSE(message_content_contains(parts, "cd"));
  EXPECT_FALSE(message_content_contains(MessageContent{std::string("Abc")}, "abc"));
  EXPECT_TRUE(message_content_contains(MessageContent{std::string("xAbcx")}, "Abc"));
}

TEST(LowercaseMessageContent, LowersTextPartsAndCopiesImagesUnchanged) {
  EXPECT_EQ(lowercase_message_content(std::string("ÀB ΟΔΟΣ İ")),
            MessageContent{std::string("àb οδος i\xcc\x87")});
  const MessageContent lowered = lowercase_message_content(
      ContentParts{text("HeLLo"), image("IMG/Logo.PNG", "HIGH"), image("X.PNG")});
  EXPECT_EQ(
      lowered,
      (MessageContent{ContentParts{text("hello"), image("IMG/Logo.PNG", "HIGH"), image("X.PNG")}}));
}

}  // namespace
}  // namespace tarnwick::wire
