/*
 * Tests of the generic JSON layer. read_json_value parses text into a JsonValue whose variant
 * records each number as unsigned, signed or double by how it is written. It keeps object members
 * sorted by key with the last repeat winning, and rejects anything but one value padded by
 * whitespace. write_json_value prints the value back. Error cases check the display text and the
 * Syntax kind, and the string tests walk UTF-8 sequences and escapes across every offset of the
 * block scanner.
 */
#include "wire/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "wire/chat_request.h"
#include "wire/json_error.h"

namespace tarnwick::wire {
namespace {

// Records any read error as a test failure and returns a default JsonValue in that case.
JsonValue value_of(std::string_view text) {
  auto read = read_json_value(text);
  EXPECT_TRUE(read.has_value()) << text << "\n" << (read ? "" : json_error_text(read.error()));
  return read ? std::move(*read) : JsonValue{};
}

std::string written(const JsonValue& value) {
  std::string out;
  write_json_value(value, out);
  return out;
}

// A non-negative integer literal is a u64 and a negative one an i64, and beyond those ranges it
// falls back to double. A fraction, an exponent or the literal -0 also gives a double. Doubles
// print with a fraction or exponent, so -9223372036854775809 comes back as -9.223372036854776e18.
TEST(JsonValueReader, ClassifiesNumbersByHowTheyAreWritten) {
  const JsonValue v = value_of(
      "[0,18446744073709551615,-1,-9223372036854775808,-9223372036854775809,"
      "18446744073709551616,1.0,1e2,-0,0.5e-3]");
  const JsonArray& a = *v.as_array();
  EXPECT_EQ(a[0].value, (JsonValue{std::uint64_t{0}}.value));
  EXPECT_EQ(a[1].value, (JsonValue{std::uint64_t{18446744073709551615u}}.value));
  EXPECT_EQ(a[2].value, (JsonValue{std::int64_t{-1}}.value));
  EXPECT_EQ(a[3].value, (JsonValue{std::int64_t{INT64_MIN}}.value));
  EXPECT_EQ(a[4].value, (JsonValue{-9223372036854775809.0}.value));
  EXPECT_EQ(a[5].value, (JsonValue{18446744073709551616.0}.value));
  EXPECT_EQ(a[6].value, (JsonValue{1.0}.value));
  EXPECT_EQ(a[7].value, (JsonValue{100.0}.value));
  // -0.0 compares equal to 0.0, so the sign bit is checked on its own.
  ASSERT_TRUE(std::holds_alternative<double>(a[8].value));
  EXPECT_TRUE(std::signbit(std::get<double>(a[8].value)));
  EXPECT_EQ(a[9].value, (JsonValue{0.0005}.value));
  EXPECT_EQ(written(v),
            "[0,18446744073709551615,-1,-9223372036854775808,-9.223372036854776e18,"
            "1.8446744073709552e19,1.0,100.0,-0.0,0.0005]");
}

TEST(JsonValueReader, SortsMembersAndKeepsTheLastOfARepeatedKey) {
  const JsonValue v = value_of(R"( {"b":1,"a":{"y":true,"x":null},"b":2,"\u0061a":"s"} )");
  EXPECT_EQ(written(v), R"({"a":{"x":null,"y":true},"aa":"s","b":2})");
  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_EQ(v.find("b")->value, (JsonValue{std::uint64_t{2}}.value));
  EXPECT_EQ(v.find("c"), nullptr);
  EXPECT_EQ(value_of("[1]").find("a"), nullptr);
}

TEST(JsonValueReader, AllowsOnlyWhiteSpaceAroundTheValue) {
  struct Case {
    std::string text;
    std::string display;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \t\r\n", "EOF while parsing a value at line 2 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\"a\" \"b\"", "trailing characters at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"\"\\u12x\"", "invalid escape at line 1 column 6"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
      {"[\"\xe2\x82\"]", "invalid unicode code point at line 1 column 5"},
      {"\"\xe2\x82", "EOF while parsing a string at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
  };
  for (const auto& c : cases) {
    const auto read = read_json_value(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(json_error_display(read.error()), c.display) << c.text;
    EXPECT_EQ(read.error().path, std::nullopt);
    EXPECT_EQ(read.error().kind, JsonErrorClass::Syntax);
  }
  // A surrogate-pair escape and the same character as raw UTF-8 read to equal strings, and the
  // writer emits both raw.
  EXPECT_EQ(written(value_of(" \n[\"\xf0\x9f\x98\x80\", \"\\ud83d\\ude00\"]\r\n")),
            "[\"\xf0\x9f\x98\x80\",\"\xf0\x9f\x98\x80\"]");
}

// 127 nested arrays still read. The 128th opening bracket, at column 128, exceeds the limit.
TEST(JsonValueReader, NestsAtMost127LevelsBelowTheTop) {
  const auto at = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(read_json_value(at(127)).has_value());
  const auto deep = read_json_value(at(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(json_error_display(deep.error()), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonValueWriter, WritesAValueBuiltByCodeInKeyOrder) {
  JsonValue v;
  // Built directly with a repeated key b. The writer sorts the members and keeps only the last b,
  // and find returns that same entry.
  v.value = JsonObject{{"b", JsonValue{true}},
                       {"a", JsonValue{std::int64_t{-3}}},
                       {"b", JsonValue{std::string("last")}},
                       {"c", JsonValue{JsonArray{JsonValue{}, JsonValue{0.25}}}}};
  EXPECT_EQ(written(v), R"({"a":-3,"b":"last","c":[null,0.25]})");
  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_EQ(*v.find("b")->as_string(), "last");
}

}  // namespace
}  // namespace tarnwick::wire

namespace tarnwick::wire {
namespace {

// Strings are scanned in blocks; sequences and escapes must be judged the same at every offset,
// across block edges and at the end of the input.
TEST(JsonStringReader, JudgesUtf8AndEscapesAtEveryOffset) {
  // Each sequence is judged valid or invalid as a whole, and valid ones must read back byte for
  // byte.
  const struct {
    const char* bytes;
    bool valid;
  } sequences[] = {
      {"\xc3\xa9", true},
      {"\xe6\x97\xa5", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xef\xbf\xbf", true},
      {"\xed\x9f\xbf", true},
      {"\xc0\x80", false},
      {"\xc1\xbf", false},
      {"\xe0\x9f\xbf", false},
      {"\xed\xa0\x80", false},
      {"\xf0\x8f\xbf\xbf", false},
      {"\xf4\x90\x80\x80", false},
      {"\xf8\x88\x80\x80\x80", false},
      {"\x80", false},
      {"\xe6\x97", false},
      {"\xff", false},
  };
  // Offsets of 0 to 39 leading a's, followed by no tail, one byte or a long tail, place each
  // sequence at every position against the scanner's blocks and the end of input.
  for (std::size_t offset = 0; offset < 40; ++offset) {
    for (const auto& s : sequences) {
      for (const char* tail : {"", "b", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}) {
        const std::string text = std::string(offset, 'a') + s.bytes + tail;
        const std::string json = "\"" + text + "\"";
        const auto read = read_json_value(json);
        ASSERT_EQ(read.has_value(), s.valid) << offset << " " << json;
        if (s.valid) {
          EXPECT_EQ(*read->as_string(), text);
        } else {
          // A bad sequence is reported at the string's closing quote, whose column equals the JSON
          // length, wherever the bad bytes sit. With offset 0, a single bad byte and no tail, that
          // is column 3.
          EXPECT_EQ(json_error_display(read.error()),
                    "invalid unicode code point at line 1 column " + std::to_string(json.size()));
        }
      }
    }
    // The offset % 7 run of c's shifts the surrogate pair relative to the earlier escapes, so the
    // two groups fall on different block positions.
    const std::string escaped = std::string(offset, 'a') + "\\n\\u00e9\\\"" +
                                std::string(offset % 7, 'c') + "\\ud83d\\ude00" + "z";
    const auto read = read_json_value("\"" + escaped + "\"");
    ASSERT_TRUE(read.has_value()) << escaped;
    EXPECT_EQ(*read->as_string(), std::string(offset, 'a') + "\n\u00e9\"" +
                                      std::string(offset % 7, 'c') + "\U0001F600z");
  }
}

}  // namespace
}  // namespace tarnwick::wire
