/*
 * Tests classify_by_keywords, which picks an intent by searching the lower-cased text of the last
 * user message for plain substrings from an ordered table of keyword lists. Table-driven cases pin
 * the rule order, list sizes, confidences, reasoning texts, part joining and Unicode lower-casing.
 * A generated-input test compares the classifier with a direct reference that joins text parts
 * with line feeds and calls find for each keyword in table order.
 */
#include "intent/keyword_classifier.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "intent/classification_print.h"
#include "support/builders.h"
#include "text/case.h"

namespace tarnwick::intent {
namespace {

using testing::message;
using testing::user_message;
using wire::ChatMessage;
using wire::ContentParts;
using wire::ImageUrlPart;
using wire::Role;
using wire::TextPart;

// Builds an image part for the given URL, leaving the other ImageUrl field at its default.
ImageUrlPart image(std::string url) { return ImageUrlPart{wire::ImageUrl{std::move(url), {}}}; }

// Reasoning texts for the two Unknown outcomes, both of which carry confidence 0.3.
constexpr const char* kNoUser = "No user message found";
constexpr const char* kNoMatch = "No patterns matched, using default";

// The first rule in table order with any keyword present wins, and keywords match anywhere in the
// text. So "a contest" counts as Shell, and "an error in this regex" goes to SimpleCode because
// that rule precedes Debug.
TEST(KeywordClassifier, FirstMatchingListInTableOrderDecides) {
  struct Case {
    const char* text;
    Intent intent;
    float confidence;
    const char* reasoning;
  } cases[] = {
      {"Fix the failing test", Intent::Shell, 0.8f, "Matched shell-related keywords"},
      {"what is the latest version", Intent::Shell, 0.8f, "Matched shell-related keywords"},
      {"a contest", Intent::Shell, 0.8f, "Matched shell-related keywords"},
      {"please rebuild", Intent::Shell, 0.8f, "Matched shell-related keywords"},
      {"RUN THE TESTS", Intent::Shell, 0.8f, "Matched shell-related keywords"},
      {"ls -la", Intent::Shell, 0.8f, "Matched shell-related keywords"},
      {"Who are you?", Intent::Meta, 0.9f, "Matched meta-question keywords"},
      {"what are your limitations", Intent::Meta, 0.9f, "Matched meta-question keywords"},
      {"I get an error in this regex", Intent::SimpleCode, 0.7f, "Matched simple code keywords"},
      {"fix my loop", Intent::SimpleCode, 0.7f, "Matched simple code keywords"},
      {"write a one-liner", Intent::SimpleCode, 0.7f, "Matched simple code keywords"},
      {"Debug this", Intent::Debug, 0.75f, "Matched debug/error keywords"},
      {"an error", Intent::Debug, 0.75f, "Matched debug/error keywords"},
      {"it is not working", Intent::Debug, 0.75f, "Matched debug/error keywords"},
      {"Look at this screenshot", Intent::Vision, 0.8f, "Matched vision-related keywords"},
      {"see the chart", Intent::Vision, 0.8f, "Matched vision-related keywords"},
      {"security of the login", Intent::Review, 0.7f, "Matched review/analysis keywords"},
      {"check it", Intent::Review, 0.7f, "Matched review/analysis keywords"},
      {"refactor the parser", Intent::Architecture, 0.7f, "Matched architecture/design keywords"},
      {"a plan for it", Intent::Architecture, 0.7f, "Matched architecture/design keywords"},
      {"How does this work?", Intent::Exploration, 0.7f,
       "Matched exploration/understanding keywords"},
      {"explain the cache", Intent::Exploration, 0.7f,
       "Matched exploration/understanding keywords"},
      // Keywords that end in a space need it in the text.
      {"ls", Intent::Unknown, 0.3f, kNoMatch},
      {"please ls", Intent::Unknown, 0.3f, kNoMatch},
      {"go check", Intent::Unknown, 0.3f, kNoMatch},
      {"hello there", Intent::Unknown, 0.3f, kNoMatch},
  };
  // Upper-case inputs such as "RUN THE TESTS" match because the text is lower-cased before the
  // search; no case gets a sub_intent.
  for (const auto& c : cases) {
    const auto got = classify_by_keywords(std::vector{user_message(c.text)});
    EXPECT_EQ(got.intent, c.intent) << c.text;
    EXPECT_EQ(got.confidence, c.confidence) << c.text;
    EXPECT_EQ(got.reasoning, c.reasoning) << c.text;
    EXPECT_FALSE(got.sub_intent.has_value()) << c.text;
  }
}

// The table must hold eight rules in this order with these keyword counts, so editing any list
// means updating this test.
TEST(KeywordClassifier, ListsHaveTheirSizesAndOrder) {
  const auto rules = keyword_rules();
  ASSERT_EQ(rules.size(), 8u);
  const Intent order[] = {Intent::Shell,        Intent::Meta,       Intent::SimpleCode,
                          Intent::Debug,        Intent::Vision,     Intent::Review,
                          Intent::Architecture, Intent::Exploration};
  const std::size_t sizes[] = {15, 6, 11, 9, 8, 8, 10, 8};
  for (std::size_t i = 0; i < rules.size(); ++i) {
    EXPECT_EQ(rules[i].intent, order[i]);
    EXPECT_EQ(rules[i].keywords.size(), sizes[i]);
  }
}

// Only the last User-role message counts. "hello there" matches nothing even though the earlier
// user message and the other roles' messages contain keywords.
TEST(KeywordClassifier, OnlyTheLastUserMessageCounts) {
  const std::vector<ChatMessage> messages = {
      message(Role::System, std::string("debug everything")),
      user_message("run the build"),
      user_message("hello there"),
      message(Role::Assistant, std::string("who are you")),
      message(Role::Tool, std::string("error")),
  };
  const auto got = classify_by_keywords(messages);
  EXPECT_EQ(got.intent, Intent::Unknown);
  EXPECT_EQ(got.reasoning, kNoMatch);
}

// An empty last user message, whether an empty string or an empty part list, gives the no-user
// verdict instead of falling back to an earlier user message.
TEST(KeywordClassifier, MissingOrEmptyUserMessageGivesNoUserMessageFound) {
  const std::vector<std::vector<ChatMessage>> inputs = {
      {},
      {message(Role::System, std::string("test")), message(Role::Assistant, std::string("test")),
       message(Role::Tool, std::string("test"))},
      {user_message("run the tests"), user_message("")},
      {user_message("run the tests"), message(Role::User, ContentParts{})},
  };
  for (const auto& messages : inputs) {
    const auto got = classify_by_keywords(messages);
    EXPECT_EQ(got.intent, Intent::Unknown);
    EXPECT_EQ(got.confidence, 0.3f);
    EXPECT_EQ(got.reasoning, kNoUser);
  }
}

// Text parts are joined with a line feed, so no keyword can span two parts, and image URLs are
// never searched. Two empty text parts count as present text and give no-match, not no-user.
TEST(KeywordClassifier, PartListsMatchWithinOnePartOnly) {
  struct Case {
    ContentParts parts;
    Intent intent;
    const char* reasoning;
  } cases[] = {
      {{image("https://x/test.png")}, Intent::Unknown, kNoMatch},
      {{TextPart{""}, TextPart{""}}, Intent::Unknown, kNoMatch},
      {{TextPart{"how"}, TextPart{" many"}}, Intent::Unknown, kNoMatch},
      {{TextPart{"who are"}, image("x"), TextPart{"you"}}, Intent::Unknown, kNoMatch},
      {{TextPart{"hello"}, image("debug.png"), TextPart{"Why is it slow"}},
       Intent::Debug,
       "Matched debug/error keywords"},
      {{TextPart{"a photo"}, TextPart{"then run it"}},
       Intent::Shell,
       "Matched shell-related keywords"},
  };
  for (const auto& c : cases) {
    const auto got = classify_by_keywords(std::vector{message(Role::User, c.parts)});
    EXPECT_EQ(got.intent, c.intent);
    EXPECT_EQ(got.reasoning, c.reasoning);
  }
}

// Full Unicode lower-casing can change byte length and turn non-ASCII letters into ASCII ones,
// which the substring search then sees.
TEST(KeywordClassifier, LowerCasesNonAsciiTextWithTheFullMapping) {
  struct Case {
    const char* text;
    Intent intent;
  } cases[] = {
      {"LOO\u212a FOR it", Intent::Shell},      // the Kelvin sign lowers to an ASCII "k"
      {"\u00dcber-ERROR here", Intent::Debug},  // ASCII capitals folded on the Unicode path too
      {"\u0130MAGE", Intent::Unknown},          // dotted capital I lowers to "i" + U+0307
      {"\u039f\u0394\u039f\u03a3 photo", Intent::Vision},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_by_keywords(std::vector{user_message(c.text)}).intent, c.intent) << c.text;
}

// The direct reading of the rules: lower-case, join text parts, test each list's keywords in turn.
IntentClassification reference_classify(const ContentParts& parts) {
  std::string joined;
  bool first = true;
  for (const auto& part : parts) {
    if (const auto* t = std::get_if<TextPart>(&part)) {
      // The line feed goes only between consecutive text parts; image parts are skipped without
      // resetting `first`.
      if (!first) joined.push_back('\n');
      joined += text::to_lower(t->text);
      first = false;
    }
  }
  for (const auto& rule : keyword_rules()) {
    for (std::string_view keyword : rule.keywords) {
      // Returning on the first hit is enough, since every keyword of a rule yields the same
      // verdict.
      if (joined.find(keyword) != std::string::npos)
        return {rule.intent, rule.confidence, std::string(rule.reasoning), std::nullopt};
    }
  }
  // The reference never yields the no-user verdict, which is consistent because every generated
  // input has at least one text part.
  return {Intent::Unknown, 0.3f, kNoMatch, std::nullopt};
}

TEST(KeywordClassifier, AgreesWithDirectReadingOnGeneratedTexts) {
  // Fragments of keywords (prefixes and overlaps), capitals, separators and non-ASCII letters,
  // so that partial matches, failure transitions and case folding are all exercised.
  const std::vector<std::string> pieces = {
      "how ", "how do", "does",   "how does this", "find",   "find ",  "where",    "error", "erro",
      "r in", "ERROR",  "in",     "test",          "tes",    "t",      "list",     " the",  "ls",
      " ",    "see",    "the ",   "look ",         "at ",    "this",   "who ",     "are ",  "you",
      "plan", "check",  "\n",     "\u212a",        "\u00c9", "\u03a3", "x",        "What",  "IS",
      "Run",  "ex",     "ecute ", "debu",          "g",      "arch",   "itecture", "de",    "sign",
      "-",    "one",    "liner",  "Shorten"};
  // The fixed seed makes the 4000 rounds repeatable, and a failing round prints its number.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  std::uniform_int_distribution<int> part_count(1, 3);
  for (int round = 0; round < 4000; ++round) {
    ContentParts parts;
    const int n = part_count(rng);
    for (int p = 0; p < n; ++p) {
      std::string text;
      // The length can be 0, so empty parts and all-empty inputs are generated too.
      for (int i = length(rng); i > 0; --i) text += pieces[pick(rng)];
      parts.emplace_back(TextPart{std::move(text)});
    }
    const auto expected = reference_classify(parts);
    const auto got = classify_by_keywords(std::vector{message(Role::User, parts)});
    ASSERT_EQ(got, expected) << round;
    // A single part is also checked in plain-string form. Empty text is skipped because an empty
    // string means no user message, while one empty text part gives no-match.
    if (parts.size() == 1) {
      const std::string& only = std::get<TextPart>(parts[0]).text;
      if (!only.empty()) {
        ASSERT_EQ(classify_by_keywords(std::vector{user_message(only)}), expected);
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::intent
