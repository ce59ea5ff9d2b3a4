/*
 * Table-driven and single-case tests of read_chat_completion_response, which turns a reply body
 * into a ChatCompletionResponse or into a JsonError that carries a message, a line, a column, an
 * optional path and a Syntax or Data kind. The refusal table pins three things for each malformed
 * body: the exact text json_error_text gives, that the path stays empty, and which kind is
 * reported. The acceptance tests pin that undefined members are skipped, that integer fields reach
 * the top of their unsigned range, and that the response may also arrive as a positional array.
 */
#include "wire/chat_response.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::wire {
namespace {

// Short aliases keep each table row readable. In these rows Syntax covers input that is not
// exactly one well-formed JSON value. Data covers well-formed JSON that does not fit the response
// shape, including a duplicate field and a wrong array length.
constexpr JsonErrorClass kData = JsonErrorClass::Data;
constexpr JsonErrorClass kSyntax = JsonErrorClass::Syntax;

TEST(ReplyReader, RefusesWhatLocalModelServersGetWrongWithoutAPath) {
  // Numeric rows show the integer rules. A fraction or exponent makes a number floating point even
  // when whole, so 1e3 is reported as 1000.0, and -0 is floating point too. 2^64,
  // 18446744073709551616, no longer fits u64 and is reported as floating point. -1 and 4294967296
  // stay integers and fail as out-of-range values.
  const struct {
    std::string body;
    // The full json_error_text output. With no path this is the message followed by " at line L
    // column C".
    std::string text;
    JsonErrorClass kind;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0", kSyntax},
      {"\xef"
       "\xbb"
       "\xbf"
       "{\"id\":\"x\",\"object\":\"chat.completion\",\"created\":1,\"model\":\"m\",\"choices\":[{"
       "\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"hi\"},\"finish_reason\":"
       "\"stop\"}],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3}}",
       "expected value at line 1 column 1", kSyntax},
      {"{\"id\":\"x\",\"object\":\"chat.completion\",\"created\":1,\"model\":\"m\",\"choices\":[{"
       "\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"hi\"},\"finish_reason\":"
       "\"stop\"}]}",
       "missing field `usage` at line 1 column 154", kData},
      {"{\"object\":\"o\",\"created\":1,\"model\":\"m\",\"choices\":[{\"index\":0,\"message\":{"
       "\"role\":\"assistant\",\"content\":\"hi\"},\"finish_reason\":\"stop\"}]}",
       "missing field `id` at line 1 column 131", kData},
      {"{\"id\":\"x\",\"object\":\"chat.completion\",\"created\":1,\"model\":\"m\",\"choices\":[{"
       "\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"hi\"},\"finish_reason\":"
       "\"stop\"}],\"usage\":null}",
       "invalid type: null, expected struct Usage at line 1 column 166", kData},
      {"{\"id\":\"x\",\"object\":\"chat.completion\",\"created\":1,\"model\":\"m\",\"choices\":[{"
       "\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"hi\"},\"finish_reason\":null}"
       "],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3}}",
       "invalid type: null, expected a string at line 1 column 149", kData},
      {"{\"id\":\"x\",\"object\":\"chat.completion\",\"created\":1,\"model\":\"m\",\"choices\":[{"
       "\"index\":0,\"message\":null,\"finish_reason\":\"s\"}],\"usage\":{\"prompt_tokens\":1,"
       "\"completion_tokens\":2,\"total_tokens\":3}}",
       "invalid type: null, expected struct ChatMessage at line 1 column 97", kData},
      {"{\"id\":\"x\",\"object\":\"chat.completion\",\"created\":1,\"model\":\"m\",\"choices\":[{"
       "\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":null,\"tool_calls\":[]},"
       "\"finish_reason\":\"s\"}],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_"
       "tokens\":3}}",
       "data did not match any variant of untagged enum MessageContent at line 1 column 127",
       kData},
      {"{\"id\":\"x\",\"object\":\"o\",\"created\":1.0}",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 36", kData},
      {"{\"id\":\"x\",\"object\":\"o\",\"created\":1e3}",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 36", kData},
      {"{\"id\":\"x\",\"object\":\"o\",\"created\":-1}",
       "invalid value: integer `-1`, expected u64 at line 1 column 35", kData},
      {"{\"id\":\"x\",\"object\":\"o\",\"created\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 53",
       kData},
      {"{\"id\":\"x\",\"object\":\"chat.completion\",\"created\":1,\"model\":\"m\",\"choices\":[{"
       "\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"hi\"},\"finish_reason\":"
       "\"stop\"}],\"usage\":{\"prompt_tokens\":4294967296}}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 189", kData},
      {"{\"id\":\"x\",\"object\":\"chat.completion\",\"created\":1,\"model\":\"m\",\"choices\":[{"
       "\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"hi\"},\"finish_reason\":"
       "\"stop\"}],\"usage\":{\"prompt_tokens\":-1}}",
       "invalid value: integer `-1`, expected u32 at line 1 column 181", kData},
      {"{\"id\":\"x\",\"object\":\"chat.completion\",\"created\":1,\"model\":\"m\",\"choices\":[{"
       "\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"hi\"},\"finish_reason\":"
       "\"stop\"}],\"usage\":{\"prompt_tokens\":-0}}",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 181", kData},
      {"{\"id\":\"x\",\"id\":\"x\"}", "duplicate field `id` at line 1 column 14", kData},
      {"{\"id\":\"x\",\"object\":\"chat.completion\",\"created\":1,\"model\":\"m\",\"choices\":[{"
       "\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"hi\"},\"finish_reason\":"
       "\"stop\"}],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3}}\nx",
       "trailing characters at line 2 column 1", kSyntax},
      {"{\"id\":\"x\",\"object\":\"chat.completion\",\"created\":1,\"model\":\"m\",\"choices\":[{"
       "\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"hi\"},\"finish_reason\":"
       "\"stop\"}],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3}}{}",
       "trailing characters at line 1 column 222", kSyntax},
      {"[\"x\",\"o\",1,\"m\",[]]",
       "invalid length 5, expected struct ChatCompletionResponse with 6 elements at line 1 column "
       "18",
       kData},
      {"[\"x\",\"o\",1,\"m\",[],[1,2,3],7]", "trailing characters at line 1 column 27", kSyntax},
      {"{\"id\":\"x\",\"object\":\"chat.completion\",\"created\":1,\"model\":\"m\",\"choices\":[{"
       "\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"\",\"tool_calls\":[{\"id\":"
       "\"1\",\"type\":\"function\",\"function\":{\"name\":\"f\",\"arguments\":{\"a\":1}}}]},"
       "\"finish_reason\":\"s\"}],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_"
       "tokens\":3}}",
       "invalid type: map, expected a string at line 1 column 203", kData},
  };
  // In the array rows, five elements fail with an invalid length at the closing bracket, column
  // 18. Seven elements fail as trailing characters at the seventh value, column 27, which is a
  // Syntax error.
  for (const auto& c : cases) {
    const auto read = read_chat_completion_response(c.body);
    // ASSERT rather than EXPECT, because the checks below call error(), which needs a refused
    // read.
    ASSERT_FALSE(read.has_value()) << c.body;
    // No refusal here carries a path, even for errors deep inside choices or usage, so the text
    // starts straight with the message.
    EXPECT_EQ(read.error().path, std::nullopt) << c.body;
    EXPECT_EQ(json_error_text(read.error()), c.text) << c.body;
    EXPECT_EQ(read.error().kind, c.kind) << c.body;
  }
}

// A reply padded with members the response does not define must still read, with those members
// skipped whatever their shape. These are system_fingerprint, timings with mixed nested values,
// logprobs, reasoning_content and usage.extra. The numbers sit at the top of their ranges: u64 max
// for created and u32 max for index and completion_tokens.
TEST(ReplyReader, ReadsAReplyAndDropsWhatItDoesNotDefine) {
  // The raw string starts with a newline and ends with spaces plus an appended newline, so
  // whitespace on both sides of the value is accepted.
  const auto read = read_chat_completion_response(R"(
    {"id":"chatcmpl-1","object":"chat.completion","created":18446744073709551615,"model":"q",
     "system_fingerprint":"fp","timings":{"predicted_ms":[1.5,{"x":null}]},
     "choices":[{"index":4294967295,"logprobs":null,"finish_reason":"stop",
                 "message":{"role":"assistant","reasoning_content":"hm",
                            "content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}}],
     "usage":{"prompt_tokens":0,"completion_tokens":4294967295,"total_tokens":7,"extra":{}}}
  )"
                                                  "\n");
  ASSERT_TRUE(read.has_value()) << json_error_text(read.error());
  EXPECT_EQ(read->id, "chatcmpl-1");
  EXPECT_EQ(read->created, 18446744073709551615u);
  ASSERT_EQ(read->choices.size(), 1u);
  EXPECT_EQ(read->choices[0].index, 4294967295u);
  EXPECT_EQ(read->choices[0].finish_reason, "stop");
  // Content given as an array of parts is held as the ContentParts alternative, one entry per
  // part.
  EXPECT_EQ(std::get<ContentParts>(read->choices[0].message.content).size(), 2u);
  EXPECT_EQ(read->usage.completion_tokens, 4294967295u);
  EXPECT_EQ(read->usage.total_tokens, 7u);
}

// The response, each choice and each message may be positional arrays. The response array is in
// the order id, object, created, model, choices, usage. Here the message array has five slots, the
// last three null, and usage is prompt, completion, total.
TEST(ReplyReader, ReadsTheArrayFormsAndAnEmptyChoiceList) {
  const auto read = read_chat_completion_response(
      R"(["x","o",1,"m",[[0,["assistant","hi",null,null,null],"stop"]],[1,2,3]])");
  ASSERT_TRUE(read.has_value()) << json_error_text(read.error());
  // A plain string content lands in the std::string alternative.
  EXPECT_EQ(std::get<std::string>(read->choices[0].message.content), "hi");
  EXPECT_EQ(read->usage.prompt_tokens, 1u);
  // Empty strings, a created of zero and an empty choices list are all accepted. The space after
  // the closing brace counts as whitespace, not as trailing characters.
  const auto empty = read_chat_completion_response(
      R"({"id":"","object":"","created":0,"model":"","choices":[],)"
      R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}} )");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->choices.empty());
}

}  // namespace
}  // namespace tarnwick::wire
