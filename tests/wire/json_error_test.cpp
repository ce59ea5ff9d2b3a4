/*
 * Tests of three renderings of a JsonError: the full text with any path, the display without the
 * path, and a quoted debug form.
 */
#include "wire/json_error.h"

#include <gtest/gtest.h>

namespace tarnwick::wire {
namespace {

// With no path, the text is the message plus " at line L column C". A present path, even an empty
// one, is followed by ": " before the message. json_error_display never shows the path.
TEST(JsonErrorText, PutsThePathBeforeMessageAndPlace) {
  const JsonError outer{"missing field `model`", 1, 15, std::nullopt, JsonErrorClass::Data};
  EXPECT_EQ(json_error_text(outer), "missing field `model` at line 1 column 15");
  // Below the outermost object's key "": the empty path and its ": ".
  const JsonError empty_key{"invalid number", 1, 6, "", JsonErrorClass::Syntax};
  EXPECT_EQ(json_error_text(empty_key), ": invalid number at line 1 column 6");
  const JsonError inner{"invalid type: null, expected a string", 3, 7, "messages[0].name",
                        JsonErrorClass::Data};
  EXPECT_EQ(json_error_text(inner),
            "messages[0].name: invalid type: null, expected a string at line 3 column 7");
  EXPECT_EQ(json_error_display(inner), "invalid type: null, expected a string at line 3 column 7");
}

TEST(JsonErrorText, DebugFormQuotesTheMessage) {
  // The debug form quotes the message, so each quote and backslash inside it gains a backslash.
  const JsonError e{"invalid type: string \"a\\b\", expected u32", 2, 9, "x", JsonErrorClass::Data};
  EXPECT_EQ(json_error_debug(e),
            R"(Error("invalid type: string \"a\\b\", expected u32", line: 2, column: 9))");
}

}  // namespace
}  // namespace tarnwick::wire
