/*
 * Tests of write_chat_completion_request, write_json_string and PromptRequest. Most read a request
 * body and write it back, so the expected text shows how the writer orders fields, drops absent
 * ones, escapes strings and formats numbers. PromptRequest is checked against the full writer byte
 * for byte. A final round trip checks that writing is stable: reading the written text and writing
 * again gives the same bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/chat_request.h"

namespace tarnwick::wire {
namespace {

// Reads, then writes. A failed read is recorded as a test failure with its error text and yields
// an empty string, so the caller's comparison fails as well.
std::string rewrite(std::string_view body) {
  const auto read = read_chat_completion_request(body);
  EXPECT_TRUE(read.has_value()) << body << "\n" << (read ? "" : json_error_text(read.error()));
  return read ? write_chat_completion_request(*read) : std::string();
}

// Input members come in shuffled order, and the output follows the writer's fixed order: model,
// messages, temperature, top_p, max_tokens, stream, tools, tool_choice, stop. The unknown member
// is dropped, and free-form parameters come out with keys sorted at every level. Lenient input
// forms are normalised: a one-key role object becomes user, part types 0 and 1 become text and
// image_url, and an image part loses its text. Temperature 1 becomes 1.0.
TEST(RequestWriter, WritesFieldsInDeclaredOrderAndLeavesOutAbsentOnes) {
  EXPECT_EQ(
      rewrite(R"({"stop":["s"],"tool_choice":{"function":{"name":"f"},"type":"function"},)"
              R"("stream":true,"max_tokens":5,"top_p":0.5,"temperature":1,"unknown":[1,2],)"
              R"("tools":[{"function":{"parameters":{"b":1,"a":{"d":[true,null],"c":-2}},)"
              R"("description":"d","name":"f"},"type":"function"}],)"
              R"("messages":[{"tool_calls":[{"function":{"arguments":"{}","name":"f"},)"
              R"("type":"function","id":"c"}],"tool_call_id":"t","name":"n","content":"x",)"
              R"("role":"assistant"},{"role":{"user":null},"content":[{"text":"a","type":0},)"
              R"({"type":1,"image_url":{"detail":"HIGH","url":"u"},"text":"dropped"}]}],)"
              R"("model":"m"})"),
      R"({"model":"m","messages":[{"role":"assistant","content":"x","name":"n",)"
      R"("tool_call_id":"t","tool_calls":[{"id":"c","type":"function","function":{"name":"f",)"
      R"("arguments":"{}"}}]},{"role":"user","content":[{"type":"text","text":"a"},)"
      R"({"type":"image_url","image_url":{"url":"u","detail":"HIGH"}}]}],"temperature":1.0,)"
      R"("top_p":0.5,"max_tokens":5,"stream":true,"tools":[{"type":"function","function":)"
      R"({"name":"f","description":"d","parameters":{"a":{"c":-2,"d":[true,null]},"b":1}}}],)"
      R"("tool_choice":{"type":"function","function":{"name":"f"}},"stop":["s"]})");
}

// Explicit nulls on optional fields read as absent and are left out. Present empty lists, content
// [] and tools [], are kept and written empty.
TEST(RequestWriter, WritesNullOptionalsAsAbsentAndEmptyListsAsEmpty) {
  EXPECT_EQ(rewrite(R"({"model":"","messages":[{"role":"user","content":[],"name":null}],)"
                    R"("temperature":null,"tool_choice":null,"tools":[]})"),
            R"({"model":"","messages":[{"role":"user","content":[]}],"tools":[]})");
}

TEST(RequestWriter, EscapesOnlyQuotesBackslashesAndControls) {
  ChatCompletionRequest req;
  req.model = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\u00e9\U0001F600";
  EXPECT_EQ(write_chat_completion_request(req),
            std::string(R"({"model":"q\"b\\s/\b\f\n\r\t\u0001\u001f)") + "\x7f\u00e9\U0001F600" +
                R"(","messages":[]})");
  // Long texts go through the block copy; escapes at every offset of a block must survive it.
  std::string text;
  std::string expected = "\"";
  // Runs of 0 to 16 x's before each quote move the escape through every position relative to the
  // block boundaries across the 200 repetitions.
  for (int i = 0; i < 200; ++i) {
    text += std::string(static_cast<std::size_t>(i % 17), 'x') + "\"";
    expected += std::string(static_cast<std::size_t>(i % 17), 'x') + "\\\"";
  }
  std::string out;
  write_json_string(text, out);
  EXPECT_EQ(out, expected + "\"");
}

// temperature is a float and is written with the shortest digits that read back to the same float,
// so 0.1f gives 0.1 rather than a longer expansion. Whole values keep a .0. Plain notation holds
// up to 1e12, and exponent form is used at 1e13 and at 1e-7. Non-finite values become null.
TEST(RequestWriter, WritesFloatsShortestAtTheirWidth) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.7f, "0.7"},
      {0.1f, "0.1"},
      {123456.0f, "123456.0"},
      {1e12f, "1000000000000.0"},
      // Exponent form, whole or not, keeps a fraction part on its mantissa.
      {1e13f, "1.0e13"},
      {1.5e13f, "1.5e13"},
      {1e-7f, "1.0e-7"},
      {1.5e-7f, "1.5e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    ChatCompletionRequest req;
    // Only temperature is set, so the expected text is the empty model, the empty messages and
    // this one member.
    req.temperature = c.value;
    EXPECT_EQ(write_chat_completion_request(req),
              std::string(R"({"model":"","messages":[],"temperature":)") + c.text + "}")
        << c.text;
  }
  // A value beyond f32 reads as infinity and goes out as null.
  EXPECT_EQ(rewrite(R"({"model":"m","messages":[],"temperature":1e39})"),
            R"({"model":"m","messages":[],"temperature":null})");
  // Input exponents, including an uppercase E, do not carry over; the values are reformatted by
  // the float rules.
  EXPECT_EQ(rewrite(R"({"model":"m","messages":[],"temperature":1e13,"top_p":1E-7})"),
            R"({"model":"m","messages":[],"temperature":1.0e13,"top_p":1.0e-7})");
}

// Numbers inside free-form parameters are doubles or integers. A double written as 1e16 or larger,
// or as small as 1e-6, goes to exponent form with a fraction digit, while 1e15 and 0.00001 stay
// plain. A literal with no fraction or exponent that fits in 64 bits stays an integer. The
// 30-digit literal exceeds u64, so it becomes a double printed with 17 significant digits.
TEST(RequestWriter, WritesWholeDoublesInExponentFormWithAFractionPart) {
  const std::string tools_prefix =
      R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f",)"
      R"("description":"d","parameters":)";
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1e16", "1.0e16"},
      {"10000000000000000", "10000000000000000"},  // an integer stays an integer
      {"1e15", "1000000000000000.0"},
      {"-1e16", "-1.0e16"},
      {"2.5e16", "2.5e16"},
      {"1e300", "1.0e300"},
      {"1e-6", "1.0e-6"},
      {"0.00001", "0.00001"},
      {"123456789012345678901234567890", "1.2345678901234568e29"},
  };
  for (const auto& c : cases) {
    // The case's number is spliced between a fixed prefix and the closing brackets, so only its
    // own text can differ between input and output.
    EXPECT_EQ(rewrite(tools_prefix + c.in + "}}]}"), tools_prefix + c.out + "}}]}") << c.in;
  }
}

// The two-argument overload appends after existing content and writes the same bytes the
// one-argument form returns.
TEST(RequestWriter, AppendsToAGivenBuffer) {
  ChatCompletionRequest req;
  req.model = std::string(5000, 'm');
  std::string out = "prefix:";
  write_chat_completion_request(req, out);
  EXPECT_EQ(out, "prefix:" + write_chat_completion_request(req));
}

// The classification exchange writes its request from a head and a tail made once around the
// user's text; the whole must be the record writer's, byte for byte, wherever an escape or a
// block of the copy falls against the bounds of the instructions and the text. A request is
// written twice, so nothing of one write stays in the next.
TEST(RequestWriter, PromptRequestIsTheRecordsText) {
  // 40 a's, an escaped quote and newline, then 33 b's. Cutting 7 bytes off a second copy shifts
  // its escapes to other offsets.
  const std::string long_text = std::string(40, 'a') + "\"\n" + std::string(33, 'b');
  struct Case {
    std::string instructions;
    std::string user_text;
    std::optional<float> temperature;
    std::optional<float> top_p;
  };
  // Cases cover ordinary text, everything empty, and instructions holding a quote and a backslash
  // with controls in the user text. They also cover multi-byte characters, 5000 bytes of
  // instructions ending in a control, a user text of only quotes, and a long user text after empty
  // instructions. Temperature and top_p vary between present and absent.
  const Case cases[] = {
      {"instructions\n\nUser request:\n", "list the files", 0.1f, 0.9f},
      {"", "", std::nullopt, std::nullopt},
      {"ends in a quote\"\\starts with a backslash", "\x01\x1f\t", 1.0f, std::nullopt},
      {long_text + long_text.substr(7), "\u00e9\U0001F600 x", std::nullopt, 0.5f},
      {std::string(5000, 'p') + "\r", std::string(15, '"'), 0.30000001f, 1e-30f},
      {"", long_text, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ChatCompletionRequest record;
    record.model = "model \"m\"";
    record.messages.resize(2);
    record.messages[0].role = Role::System;
    record.messages[0].content = std::string("be \"brief\"\n");
    record.messages[1].role = Role::User;
    // The user message is the instructions followed directly by the user text with no separator,
    // which PromptRequest must reproduce.
    record.messages[1].content = c.instructions + c.user_text;
    record.temperature = c.temperature;
    record.top_p = c.top_p;
    // The prompt's output matches a record whose stream is false, so the record must carry that
    // value to compare equal.
    record.stream = false;
    // Built once from the fixed parts; each write() call then supplies only the user text.
    const PromptRequest prompt(record.model, "be \"brief\"\n", c.instructions, c.temperature,
                               c.top_p);
    std::string out = "prefix:";
    // Writing into a non-empty buffer checks that write appends, as the record writer's
    // two-argument form does.
    prompt.write(c.user_text, out);
    EXPECT_EQ(out, "prefix:" + write_chat_completion_request(record)) << c.user_text;
    // A second write into a fresh buffer must give the same bytes, so the first write leaves
    // nothing behind in the prompt.
    std::string again;
    prompt.write(c.user_text, again);
    EXPECT_EQ(again, write_chat_completion_request(record)) << c.user_text;
  }
}

// The body exercises a NUL escape, a surrogate pair, the tool role, float values with many digits,
// and parameters holding u64 max, i64 min, 1e300 and an object with unsorted keys.
TEST(RequestWriter, ReadsBackWhatItWrote) {
  const std::string body =
      R"({"model":"m\u0000","messages":[{"role":"tool","content":"\ud83d\ude00 \u00e9 \\ \"",)"
      R"("tool_call_id":"1"}],"temperature":0.30000001,"top_p":1e-30,"tools":[{"type":"t",)"
      R"("function":{"name":"n","description":"","parameters":[1.5,-7,18446744073709551615,)"
      R"(-9223372036854775808,1e300,{"z":{},"y":[]},"\n"]}}],"stop":[]})";
  const auto first = read_chat_completion_request(body);
  ASSERT_TRUE(first.has_value());
  const std::string written = write_chat_completion_request(*first);
  const auto second = read_chat_completion_request(written);
  ASSERT_TRUE(second.has_value()) << written;
  // The two reads compare equal, and writing the second reproduces the first text, so one pass of
  // writing already reaches a fixed point.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(write_chat_completion_request(*second), written);
  // Integers keep their exact 64-bit values, 1e300 gains its .0, and object keys come out sorted.
  EXPECT_NE(written.find(R"("parameters":[1.5,-7,18446744073709551615,-9223372036854775808,)"
                         R"(1.0e300,{"y":[],"z":{}},"\n"])"),
            std::string::npos)
      << written;
}

}  // namespace
}  // namespace tarnwick::wire
