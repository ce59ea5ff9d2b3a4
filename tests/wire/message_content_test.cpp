/*
 * Tests pin the helpers over MessageContent, a plain string or a list of text and image parts:
 * joining parts into text, the fmt display form, substring search, lowercasing, empty checks and
 * finding the last user message. Search and display both work on the joined text.
 */
#include "wire/message_content.h"

#include <gtest/gtest.h>

#include "support/builders.h"

namespace tarnwick::wire {
namespace {

using testing::message;
ContentPart text(const char* t) { return TextPart{t}; }
ContentPart image(const char* url, std::optional<std::string> detail = std::nullopt) {
  return ImageUrlPart{ImageUrl{url, std::move(detail)}};
}

TEST(MessageContentText, JoinsTextPartsWithLineFeedsAndLeavesImagesOut) {
  // Texts join with one line feed between them and images add nothing, so two empty texts give a
  // single line feed.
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
    // The default fmt form prints exactly the joined text.
    EXPECT_EQ(fmt::format("{}", c.content), c.text);
  }
}

TEST(MessageContentText, DisplayFormIgnoresWidthAndFill) {
  const MessageContent content = ContentParts{text("ab")};
  // Width, fill and precision are not applied, so only the text is printed.
  EXPECT_EQ(fmt::format("[{:>40}]", content), "[ab]");
  EXPECT_EQ(fmt::format("[{:*^9.1}]", MessageContent{std::string("xyz")}), "[xyz]");
}

TEST(MessageContentContains, SearchesTheTextAsBytes) {
  const MessageContent parts = ContentParts{text("ab"), image("cd"), text("ef")};
  EXPECT_TRUE(message_content_contains(parts, ""));
  EXPECT_TRUE(message_content_contains(MessageContent{std::string()}, ""));
  // The parts join to "ab\nef", so a needle across the line feed matches, "be" does not, and the
  // image url "cd" is never searched.
  EXPECT_TRUE(message_content_contains(parts, "b\ne"));
  EXPECT_FALSE(message_content_contains(parts, "be"));
  EXPECT_FALSE(message_content_contains(parts, "cd"));
  // Matching is case sensitive.
  EXPECT_FALSE(message_content_contains(MessageContent{std::string("Abc")}, "abc"));
  EXPECT_TRUE(message_content_contains(MessageContent{std::string("xAbcx")}, "Abc"));
}

TEST(LowercaseMessageContent, LowersTextPartsAndCopiesImagesUnchanged) {
  EXPECT_EQ(lowercase_message_content(std::string("ÀB ΟΔΟΣ İ")),
            MessageContent{std::string("àb οδος i\xcc\x87")});
  // Only text parts are lowered; image urls and detail keep their case.
  const MessageContent lowered = lowercase_message_content(
      ContentParts{text("HeLLo"), image("IMG/Logo.PNG", "HIGH"), image("X.PNG")});
  EXPECT_EQ(
      lowered,
      (MessageContent{ContentParts{text("hello"), image("IMG/Logo.PNG", "HIGH"), image("X.PNG")}}));
}

TEST(LastUserMessage, IsTheLastMessageWithTheUserRole) {
  const std::vector<ChatMessage> messages = {
      message(Role::System, std::string("s")), message(Role::User, std::string("first")),
      message(Role::Assistant, std::string("a")), message(Role::User, ContentParts{}),
      message(Role::Tool, std::string("t"))};
  // An empty part list still counts as a user message; the Tool message after it is skipped.
  EXPECT_EQ(last_user_message(messages), &messages[3]);
  EXPECT_EQ(last_user_message(std::span(messages).first(3)), &messages[1]);
  // With no user message, or no messages at all, the result is nullptr.
  EXPECT_EQ(last_user_message(std::span(messages).first(1)), nullptr);
  EXPECT_EQ(last_user_message({}), nullptr);
}

TEST(MessageContentIsEmpty, OnlyForTheEmptyTextOrTheEmptyPartList) {
  EXPECT_TRUE(message_content_is_empty(std::string()));
  EXPECT_TRUE(message_content_is_empty(ContentParts{}));
  EXPECT_FALSE(message_content_is_empty(std::string(" ")));
  // A part list of an image or of an empty text still has parts.
  EXPECT_FALSE(message_content_is_empty(ContentParts{image("u")}));
  EXPECT_FALSE(message_content_is_empty(ContentParts{text("")}));
}

}  // namespace
}  // namespace tarnwick::wire
