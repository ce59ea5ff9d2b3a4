/*
 * Tests the verdict reader. select_verdict_text cuts the JSON-looking span out of a model reply,
 * and parse_intent_classification reads that span into an IntentClassification, filling defaults.
 * Failures become Intent-kind errors whose message ends with the JSON reader's own text. The last
 * test checks that reading the verdict member by member agrees with classification_from_verdict
 * applied to the whole value from wire::read_json_value, including duplicate keys, escapes, syntax
 * errors and the nesting limit.
 */
#include "intent/verdict_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "intent/classification_print.h"
#include "wire/chat_request.h"
#include "wire/json_error.h"

namespace tarnwick::intent {
namespace {

// The fenced cases show that a fenced result is not trimmed, since its trailing line feed stays,
// and that any '[' in the span, even past the closing fence, beats the object. Unfenced, a brace
// pair is taken from the first '{' to the last '}'. A closing brace before the opening one yields
// empty text rather than falling through, and trimming applies only when no brace or bracket rule
// fires.
TEST(SelectVerdictText, AppliesFenceBracesBracketsThenTrimInThatOrder) {
  struct Case {
    const char* name;
    std::string reply;
    std::string expected;
  } cases[] = {
      {"plain object", R"({"intent":"SHELL"})", R"({"intent":"SHELL"})"},
      {"prose around an object", "Sure! {\"a\":1} Hope that helps.", "{\"a\":1}"},
      {"fenced object keeps the line feed before the fence", "```json\n{\"a\":1}\n```",
       "{\"a\":1}\n"},
      {"fence without closing runs to the end", "```json\n{\"a\":1}\n", "{\"a\":1}\n"},
      {"fence: an array inside the object wins", "```json\n{\"s\":[1]}\n```", "[1]}\n"},
      {"fence: a bracket after the closing fence wins", "```json\n{\"a\":1}\n```\nsee [note]",
       "[note]"},
      {"fence: closing fence sought from the start of the span", "x ```json {\"a\":\"```\"}",
       "{\"a\":\""},
      {"fence without brace or bracket falls to the trim rule", "  ```json nothing  ",
       "```json nothing"},
      {"capital JSON is no fence", "```JSON\n{\"a\":1}\n```", "{\"a\":1}"},
      {"two objects stay in one span", "{\"a\":1} and {\"b\":2}", "{\"a\":1} and {\"b\":2}"},
      {"closing brace just before the opening one", "}{", ""},
      {"closing brace well before the opening one", "} and {", ""},
      {"brackets when no brace pair", "list: [1, 2] done", "[1, 2]"},
      {"a lone brace does not stop the bracket rule", "{ [1] ", "[1]"},
      {"closing bracket before the opening one", "] and [", ""},
      {"trim Unicode white space", "\u00a0 hello\u3000\n", "hello"},
      {"empty reply", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(select_verdict_text(c.reply), c.expected) << c.name;
}

TEST(ParseIntentClassification, BuildsFieldsWithDefaults) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string reply;
    IntentClassification expected;
  } cases[] = {
      {R"({"intent": "shell", "confidence": 0.9})",
       {Intent::Shell, 0.9f, "No reasoning provided", std::nullopt}},
      {R"({"intent":"SIMPLECODE","confidence":1,"reasoning":"r","sub_intent":"regex"})",
       {Intent::SimpleCode, 1.0f, "r", "regex"}},
      {R"({"intent":"simple code","confidence":-1,"reasoning":""})",
       {Intent::Unknown, -1.0f, "", std::nullopt}},
      {R"({"intent":3,"confidence":"0.9","reasoning":null,"sub_intent":5})",
       {Intent::Unknown, 0.0f, "No reasoning provided", std::nullopt}},
      {R"({"confidence":2})", {Intent::Unknown, 2.0f, "No reasoning provided", std::nullopt}},
      {R"({"confidence":1e39})", {Intent::Unknown, inf, "No reasoning provided", std::nullopt}},
      {R"({"confidence":-1e39})", {Intent::Unknown, -inf, "No reasoning provided", std::nullopt}},
      {R"({"confidence":18446744073709551615})",
       {Intent::Unknown, 18446744073709551615.0f, "No reasoning provided", std::nullopt}},
      // Just above the largest float: rounds down to it below the halfway point, up beyond it.
      {R"({"confidence":3.4028235e38})",
       {Intent::Unknown, std::numeric_limits<float>::max(), "No reasoning provided", std::nullopt}},
      {R"({"confidence":3.4028236e38})",
       {Intent::Unknown, inf, "No reasoning provided", std::nullopt}},
      {R"({"confidence":0.1})", {Intent::Unknown, 0.1f, "No reasoning provided", std::nullopt}},
      {"[1, 2]", {Intent::Unknown, 0.0f, "No reasoning provided", std::nullopt}},
      {"Here you go:\n```json\n{\"intent\":\"DEBUG\",\"confidence\":0.75}\n```\nBye",
       {Intent::Debug, 0.75f, "No reasoning provided", std::nullopt}},
      {"\"SHELL\"", {Intent::Unknown, 0.0f, "No reasoning provided", std::nullopt}},
      {"null", {Intent::Unknown, 0.0f, "No reasoning provided", std::nullopt}},
  };
  // Non-object values such as an array, a string or null still succeed, with every field
  // defaulted.
  for (const auto& c : cases) {
    const auto got = parse_intent_classification(c.reply);
    ASSERT_TRUE(got.has_value()) << c.reply;
    EXPECT_EQ(*got, c.expected) << c.reply;
  }
}

// Spans that select as empty fail at end of input at column 0; "hello" has no braces or brackets,
// so it is trimmed and read as is.
TEST(ParseIntentClassification, FailsAsIntentErrorWithTheReaderText) {
  struct Case {
    std::string reply;
    const char* reader_text;
  } cases[] = {
      {"hello", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"}{", "EOF while parsing a value at line 1 column 0"},
      {"} and {", "EOF while parsing a value at line 1 column 0"},
      {"] and [", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    const auto got = parse_intent_classification(c.reply);
    ASSERT_FALSE(got.has_value()) << c.reply;
    EXPECT_EQ(got.error().kind(), error::AppErrorKind::Intent) << c.reply;
    EXPECT_EQ(error::app_error_display(got.error()),
              std::string("Intent classification error: Failed to parse intent classification: ") +
                  c.reader_text)
        << c.reply;
  }
}

TEST(ParseIntentClassification, FailsOnTextAroundTheChosenValue) {
  // Each of these selects a span holding more than one value.
  const char* replies[] = {
      "{\"a\":1} and {\"b\":2}",
      "```json\n{\"intent\":\"SHELL\",\"sub_intent\":[\"x\"]}\n```",
      "```json\n{\"intent\":\"SHELL\"}\n```\nsee [1] and more",
  };
  for (const char* reply : replies) {
    const auto got = parse_intent_classification(reply);
    ASSERT_FALSE(got.has_value()) << reply;
    EXPECT_TRUE(error::app_error_display(got.error())
                    .starts_with("Intent classification error: Failed to parse intent "
                                 "classification: "))
        << reply;
  }
}

// The verdict is read member by member, not as a whole object: it must come out as the object
// read whole would give it, failures included.
TEST(ParseIntentClassification, AgreesWithTheVerdictReadAsAWholeObject) {
  // These cover duplicate keys, an escaped key name, nested members the verdict does not use, an
  // out-of-range number, a trailing or missing comma, truncated input, a lone surrogate, trailing
  // text, an array, an empty object and surrounding white space.
  const char* replies[] = {
      R"({"intent":"SHELL","confidence":0.95,"reasoning":"x"})",
      R"({"intent":"SHELL","intent":"DEBUG","confidence":1,"confidence":"high"})",
      R"({"intent":3,"intent":"META","reasoning":"a","reasoning":null})",
      R"({"\u0069ntent":"SHELL","sub_intent":"s","sub_intent":"t"})",
      R"({"other":{"intent":"DEBUG"},"intent":"SHELL","list":[1,{"a":[]}]})",
      R"({"intent":"SHELL","confidence":1e400})",
      R"({"intent":"SHELL",})",
      R"({"intent":"SHELL" "confidence":1})",
      R"({"intent":)",
      R"({"a":"\ud800"})",
      R"({"intent":"SHELL"} trailing)",
      R"(["intent","SHELL"])",
      "{}",
      "  {\"intent\" : \"DEBUG\" }  ",
  };
  for (const char* reply : replies) {
    const auto got = parse_intent_classification(reply);
    // The whole value is read from the same selected span, so any disagreement can only come from
    // how members are read.
    const auto whole = wire::read_json_value(select_verdict_text(reply));
    ASSERT_EQ(got.has_value(), whole.has_value()) << reply;
    if (whole) {
      EXPECT_EQ(*got, classification_from_verdict(*whole)) << reply;
    } else {
      EXPECT_EQ(error::app_error_display(got.error()),
                "Intent classification error: Failed to parse intent classification: " +
                    wire::json_error_display(whole.error()))
          << reply;
    }
  }
  // Past the nesting limit, inside a member the verdict does not use.
  const std::string deep = "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
  const auto got = parse_intent_classification(deep);
  // The whole read rejects this input, so the member reader must apply the nesting limit even to a
  // member whose value it otherwise skips.
  const auto whole = wire::read_json_value(deep);
  ASSERT_FALSE(whole.has_value());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(error::app_error_display(got.error()),
            "Intent classification error: Failed to parse intent classification: " +
                wire::json_error_display(whole.error()));
}

}  // namespace
}  // namespace tarnwick::intent
