#include "pipeline/command_suggestions.h"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/builders.h"

namespace tarnwick::pipeline {
namespace {

using intent::Intent;
using testing::message;
using testing::user_message;
using wire::ChatMessage;
using wire::Role;

const LocalCommand kLsSrc{"ls", {"-la", "src"}, std::nullopt, false};
const LocalCommand kLsTests{"ls", {"-la", "tests"}, std::nullopt, false};
const LocalCommand kFind{"find", {".", "-type", "f"}, std::nullopt, false};

TEST(SuggestCommands, PicksListingAndCountingCommandsFromTheWords) {
  struct Case {
    const char* text;
    std::vector<LocalCommand> expected;
  } cases[] = {
      {"show me the tests", {kLsTests}},
      {"What's in src?", {kLsSrc}},
      {"how many files are there", {kFind}},
      {"list the src files and count them", {kLsSrc, kFind}},
      {"LIST THE TESTS", {kLsTests}},
      {"list the src and test folders", {kLsSrc}},
      {"showcase the latest build", {kLsTests}},  // "show", and "latest" holds "test"
      {"count my profile", {kFind}},              // "profile" holds "file"
      {"my account file", {kFind}},               // "account" holds "count"
      {"list everything", {}},
      {"how many lines", {}},
      {"What\u2019s in src", {}},  // a typographic apostrophe is no match
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(suggest_commands(std::vector{user_message(c.text)}), c.expected) << c.text;
}

// Long texts are searched a block at a time: a word must be found wherever it falls, across a
// block's edge and at the very end, and a word cut by the text's end is no match.
TEST(SuggestCommands, FindsTheWordsAtEveryPlaceOfALongText) {
  for (std::size_t at = 0; at < 70; ++at) {
    const std::string filler(at, 'x');
    const std::string tail(70 - at, 'y');
    EXPECT_EQ(suggest_commands(std::vector{user_message(filler + "LiSt" + tail + " src")}),
              std::vector{kLsSrc})
        << at;
    EXPECT_EQ(suggest_commands(std::vector{user_message(filler + "How Many" + tail + "FILE")}),
              std::vector{kFind})
        << at;
    EXPECT_EQ(suggest_commands(std::vector{user_message(filler + " count fil")}),
              std::vector<LocalCommand>{})
        << at;
    // A byte outside ASCII takes the Unicode lowering; the words are found all the same.
    EXPECT_EQ(suggest_commands(std::vector{user_message(filler + "\u00c9 SHOW" + tail + "TEST")}),
              std::vector{kLsTests})
        << at;
  }
}

// The words as plain searches of the lowered text, to check the block scan against: texts
// made of word pieces put candidates of several words in one block, words across block edges,
// false starts and cut words, at every length up to a few blocks.
std::vector<LocalCommand> suggested_by_plain_search(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto has = [&](const char* word) { return text.find(word) != std::string::npos; };
  std::vector<LocalCommand> out;
  if (has("list") || has("show") || has("what's in")) {
    if (has("src")) {
      out.push_back(kLsSrc);
    } else if (has("test")) {
      out.push_back(kLsTests);
    }
  }
  if ((has("count") || has("how many")) && has("file")) out.push_back(kFind);
  return out;
}

TEST(SuggestCommands, AgreesWithAPlainSearchOnTextsOfWordPieces) {
  const char* pieces[] = {"li",   "st",  "LIS", "t",    "sho", "w",   "Show",   "what's",
                          " in",  "cou", "nt",  "how ", "m",   "any", "sr",     "c",
                          "test", "fil", "e",   "File", "x",   " ",   "yyyyyyy"};
  std::mt19937 random(12345);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> count(0, 30);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int n = count(random); n > 0; --n) text += pieces[piece(random)];
    ASSERT_EQ(suggest_commands(std::vector{user_message(text)}), suggested_by_plain_search(text))
        << text;
  }
}

TEST(SuggestCommands, ReadsOnlyTheLastUserMessage) {
  const std::vector<ChatMessage> later_thanks = {user_message("list src"),
                                                 message(Role::Assistant, std::string("ok")),
                                                 user_message("thanks")};
  EXPECT_TRUE(suggest_commands(later_thanks).empty());

  const std::vector<ChatMessage> later_assistant = {
      user_message("count files"), message(Role::Assistant, std::string("list src"))};
  EXPECT_EQ(suggest_commands(later_assistant), std::vector{kFind});

  EXPECT_TRUE(
      suggest_commands(std::vector{message(Role::System, std::string("list src"))}).empty());
  EXPECT_TRUE(suggest_commands(std::vector<ChatMessage>{}).empty());

  // Parts are joined with "\n" and lower-cased; image urls are not read.
  const std::vector<ChatMessage> parts = {message(
      Role::User, wire::ContentParts{wire::TextPart{"SHOW"},
                                     wire::ImageUrlPart{{"https://x/src/file.png", std::nullopt}},
                                     wire::TextPart{"the Tests"}})};
  EXPECT_EQ(suggest_commands(parts), std::vector{kLsTests});
}

TEST(MaybeSuggestCommands, AsksOnlyForShellOrConfidentSimpleCodeWhenEnabled) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    bool enabled;
    Intent intent;
    float confidence;
    bool suggests;
  } cases[] = {
      {true, Intent::Shell, 0.0f, true},        {true, Intent::Shell, nan, true},
      {true, Intent::SimpleCode, 0.8f, false},  {true, Intent::SimpleCode, 0.81f, true},
      {true, Intent::SimpleCode, nan, false},   {true, Intent::Meta, 0.99f, false},
      {true, Intent::Unknown, 1.0f, false},     {false, Intent::Shell, 0.9f, false},
      {false, Intent::SimpleCode, 0.9f, false},
  };
  const std::vector<ChatMessage> messages = {user_message("list the src files and count them")};
  for (const auto& c : cases) {
    config::ToolExecutionConfig settings;
    settings.enabled = c.enabled;
    const intent::IntentClassification verdict{c.intent, c.confidence, "r", std::nullopt};
    const std::vector<LocalCommand> expected =
        c.suggests ? std::vector{kLsSrc, kFind} : std::vector<LocalCommand>{};
    EXPECT_EQ(maybe_suggest_commands(settings, verdict, messages), expected)
        << intent::intent_text(c.intent) << " " << c.confidence << " " << c.enabled;
  }
}

}  // namespace
}  // namespace tarnwick::pipeline
