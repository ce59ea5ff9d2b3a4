/*
 * Checks read_chat_completion_request, which reads a chat completion request body as JSON into
 * ChatCompletionRequest, or fails with an error holding a path, a message, a line and column and a
 * Data or Syntax class. Fault texts are compared in full through json_error_text, which pins the
 * wording, the path joining and the place of each fault. Further tests cover the object and array
 * forms of each record, untagged matching of content and tool choice, and null read as absent.
 * They also cover rounding to float, the nesting limit on read values and the unlimited skipping
 * of unknown ones.
 */
#include "wire/chat_request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>

namespace tarnwick::wire {
namespace {

// As the cases show, Data marks a well-formed value of the wrong type, range, length or variant,
// or a missing or repeated field. Syntax marks text that cannot be read as JSON, plus a role of
// the wrong kind, a number beyond double range and the nesting limit.
constexpr JsonErrorClass kData = JsonErrorClass::Data;
constexpr JsonErrorClass kSyntax = JsonErrorClass::Syntax;

// One body that must be refused, with the full text a client gets and the class it must carry.
struct FaultCase {
  std::string body;
  std::string text;  // path, message and place as a client sees them
  JsonErrorClass kind;
};

// ASSERT_FALSE returns from this helper at the first accepted body, ending the loop, since error()
// has nothing to give then.
void expect_faults(std::span<const FaultCase> cases) {
  for (const auto& c : cases) {
    const auto read = read_chat_completion_request(c.body);
    ASSERT_FALSE(read.has_value()) << c.body;
    // The text is the path followed by ": " when there is a path, then the message, then " at line
    // L column C".
    EXPECT_EQ(json_error_text(read.error()), c.text) << c.body;
    EXPECT_EQ(read.error().kind, c.kind) << c.body;
  }
}

TEST(RequestReader, WordsEveryFaultWithPathPlaceAndClass) {
  // Integer fields take only integer text in range, and 4294967296 is 2^32, one past u32. A number
  // with a fraction, an exponent or a minus zero reads as floating point and is shown in the
  // shortest JSON layout, so 1e3 becomes `1000.0`. 18446744073709551616, past the unsigned 64-bit
  // range, becomes `1.8446744073709552e19`. A number beyond double range, such as temperature
  // 1e400, is a Syntax fault, not a Data one.
  const FaultCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0", kSyntax},
      {"  \n ", "EOF while parsing a value at line 2 column 1", kSyntax},
      {"\xef"
       "\xbb"
       "\xbf"
       "{}",
       "expected value at line 1 column 1", kSyntax},
      {"{\"messages\":[]}", "missing field `model` at line 1 column 15", kData},
      {"{\"model\":\"m\"}", "missing field `messages` at line 1 column 13", kData},
      {"{\"model\":\"m\",\"model\":\"n\",\"messages\":[]}",
       "duplicate field `model` at line 1 column 20", kData},
      {"{\"model\":\"m\",\"temperature\":null,\"temperature\":1,\"messages\":[]}",
       "duplicate field `temperature` at line 1 column 45", kData},
      {"{\"model\":1,\"messages\":[]}",
       "model: invalid type: integer `1`, expected a string at line 1 column 10", kData},
      {"\"text\"",
       "invalid type: string \"text\", expected struct ChatCompletionRequest at line 1 column 6",
       kData},
      {"{\"model\":\"m\",\"messages\":[{\"role\":\"User\",\"content\":\"x\"}]}",
       "messages[0].role: unknown variant `User`, expected one of `system`, `user`, `assistant`, "
       "`tool` at line 1 column 39",
       kData},
      {"{\"model\":\"m\",\"messages\":[{\"role\":1,\"content\":\"x\"}]}",
       "messages[0].role: expected value at line 1 column 34", kSyntax},
      {"{\"model\":\"m\",\"messages\":[{\"role\":[],\"content\":\"x\"}]}",
       "messages[0].role: expected value at line 1 column 34", kSyntax},
      {"{\"model\":\"m\",\"messages\":[{\"role\":{\"user\":1},\"content\":\"x\"}]}",
       "messages[0].role.user: invalid type: integer `1`, expected unit at line 1 column 42",
       kData},
      {"{\"model\":\"m\",\"messages\":[{\"role\":{\"user\":null,\"x\":null},\"content\":\"x\"}]}",
       "messages[0].role: expected value at line 1 column 45", kSyntax},
      {"{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":null}]}",
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 55",
       kData},
      {"{\"model\":\"m\",\"messages\":[{\"content\":{},\"role\":\"user\"}]}",
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 38",
       kData},
      {"{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":"
       "\"a\x01"
       "\"}]}]}",
       "messages[0].content[0].text: control character (\\u0000-\\u001F) found while parsing a "
       "string at line 1 column 76",
       kSyntax},
      {"{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"\\udc00\"}]}",
       "messages[0].content: lone leading surrogate in hex escape at line 1 column 57", kSyntax},
      {"{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"\\ud800x\"}]}",
       "messages[0].content: unexpected end of hex escape at line 1 column 58", kSyntax},
      {"{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"\xff"
       "\"}]}",
       "messages[0].content: invalid unicode code point at line 1 column 53", kSyntax},
      {"{\"model\":\"m\",\"messages\":[{\"role\":\"user\"},{\"role\":\"user\",\"content\":\"x\"}]}",
       "messages[0]: missing field `content` at line 1 column 40", kData},
      {"{\"model\":\"m\",\"messages\":[{\"name\":\"n\"}]}",
       "messages[0]: missing field `role` at line 1 column 37", kData},
      {"{\"model\":\"m\",\"messages\":[{\"role\":\"tool\",\"content\":\"x\",\"tool_calls\":[{"
       "\"id\":\"1\",\"type\":\"function\",\"function\":{\"name\":\"f\",\"arguments\":{}}}]}]}",
       "messages[0].tool_calls[0].function.arguments: invalid type: map, expected a string at line "
       "1 column 131",
       kData},
      {"{\"model\":\"m\",\"messages\":[],\"stop\":\"x\"}",
       "stop: invalid type: string \"x\", expected a sequence at line 1 column 37", kData},
      {"{\"model\":\"m\",\"messages\":[],\"stop\":[\"a\",2]}",
       "stop[1]: invalid type: integer `2`, expected a string at line 1 column 40", kData},
      {"{\"model\":\"m\",\"messages\":[],\"temperature\":\"0.7\"}",
       "temperature: invalid type: string \"0.7\", expected f32 at line 1 column 46", kData},
      {"{\"model\":\"m\",\"messages\":[],\"temperature\":1e400}",
       "temperature: number out of range at line 1 column 46", kSyntax},
      {"{\"model\":\"m\",\"messages\":[],\"max_tokens\":4294967296}",
       "max_tokens: invalid value: integer `4294967296`, expected u32 at line 1 column 50", kData},
      {"{\"model\":\"m\",\"messages\":[],\"max_tokens\":-1}",
       "max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 42", kData},
      {"{\"model\":\"m\",\"messages\":[],\"max_tokens\":100.0}",
       "max_tokens: invalid type: floating point `100.0`, expected u32 at line 1 column 45", kData},
      {"{\"model\":\"m\",\"messages\":[],\"max_tokens\":1e3}",
       "max_tokens: invalid type: floating point `1000.0`, expected u32 at line 1 column 43",
       kData},
      {"{\"model\":\"m\",\"messages\":[],\"max_tokens\":-0}",
       "max_tokens: invalid type: floating point `-0.0`, expected u32 at line 1 column 42", kData},
      {"{\"model\":\"m\",\"messages\":[],\"max_tokens\":18446744073709551616}",
       "max_tokens: invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 "
       "column 60",
       kData},
      {"{\"model\":\"m\",\"messages\":[],\"stream\":\"true\"}",
       "stream: invalid type: string \"true\", expected a boolean at line 1 column 42", kData},
      {"{\"model\":\"m\",\"messages\":[],\"tool_choice\":{\"type\":\"function\"}}",
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column "
       "61",
       kData},
      {"{\"model\":\"m\",\"messages\":[],\"tools\":[{\"type\":\"function\",\"function\":{\"name\":"
       "\"f\",\"parameters\":{}}}]}",
       "tools[0].function: missing field `description` at line 1 column 94", kData},
      {"[\"m\",[],null,null,null,null,null,null]",
       "invalid length 8, expected struct ChatCompletionRequest with 9 elements at line 1 column "
       "38",
       kData},
      {"[\"m\",[],null,null,null,null,null,null,null,null]",
       "trailing characters at line 1 column 44", kSyntax},
      {"[\"m\",[],null,null,null,null,null,null,null,]", "trailing comma at line 1 column 44",
       kSyntax},
      {"[\"m\",[1]]",
       "[1][0]: invalid type: integer `1`, expected struct ChatMessage at line 1 column 7", kData},
      {"{\"model\":\"m\",\"messages\":[],}", "trailing comma at line 1 column 28", kSyntax},
      {"{\"model\":\"m\" \"messages\":[]}", "expected `,` or `}` at line 1 column 14", kSyntax},
      {"{\"model\":\"m\",\"messages\":[],\"x\":[1,]}", "x: expected value at line 1 column 35",
       kSyntax},
      {"{\"model\":\"m\",\"messages\":[],\"x\":{\"a\":1,}}",
       "x: key must be a string at line 1 column 39", kSyntax},
      {"{\"model\":\"m\",\"messages\":[],\"x\":[",
       "x: EOF while parsing a list at line 1 column 32", kSyntax},
      {"{\"model\":\"m\",\"messages\":[],\"x\":tru}", "x: expected ident at line 1 column 35",
       kSyntax},
      {"{\"model\":\"m\",\"messages\":[],\"x\":01}", "x: invalid number at line 1 column 33",
       kSyntax},
      {"{\"model\":\"m\",\"messages\":[],\"x\":\"\\q\"}", "x: invalid escape at line 1 column 34",
       kSyntax},
      {"{\"model\":\"m\",\"messages\":[],\"x\\u0041\":\"\\q\"}",
       "xA: invalid escape at line 1 column 40", kSyntax},
      {"{1:2}", "key must be a string at line 1 column 2", kSyntax},
      {"{\"model\":\"m\",\"messages\":[", "messages: EOF while parsing a list at line 1 column 25",
       kSyntax},
      {"{\"model\":\"m\",\"messages\":[]", "EOF while parsing an object at line 1 column 26",
       kSyntax},
      {"{\"model\":\"m\",\"messages\":[],\"tools\":[[\"function\"]]}",
       "tools[0]: invalid length 1, expected struct Tool with 2 elements at line 1 column 48",
       kData},
      {"{\"model\":\"m\",\"messages\":[],\"tools\":[[\"function\",[\"f\",\"d\",{},1]]]}",
       "tools[0][1]: trailing characters at line 1 column 61", kSyntax},
      {"{\"model\":\"m\",\"messages\":[],\"tools\":[1]}",
       "tools[0]: invalid type: integer `1`, expected struct Tool at line 1 column 37", kData},
      {"{\"model\":\"m\",\"messages\":[],\"tools\":[{\"type\":\"function\",\"function\":\"f\"}]}",
       "tools[0].function: invalid type: string \"f\", expected struct ToolFunction at line 1 "
       "column 69",
       kData},
      {"{\"model\":\"m\",\"messages\":[[\"user\"]]}",
       "messages[0]: invalid length 1, expected struct ChatMessage with 5 elements at line 1 "
       "column 33",
       kData},
      {"{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"x\",\"tool_calls\":[[\"1\","
       "\"function\"]]}]}",
       "messages[0].tool_calls[0]: invalid length 2, expected struct ToolCall with 3 elements at "
       "line 1 column 84",
       kData},
      {"{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"x\",\"tool_calls\":[[\"1\","
       "\"function\",[\"f\"]]]}]}",
       "messages[0].tool_calls[0][2]: invalid length 1, expected struct ToolCallFunction with 2 "
       "elements at line 1 column 89",
       kData},
      {"[\"m\",[[\"user\",null]]]",
       "[1][0][1]: data did not match any variant of untagged enum MessageContent at line 1 column "
       "19",
       kData},
      {"[\"m\",[[\"user\",1 ,\"n\"]]]",
       "[1][0][1]: data did not match any variant of untagged enum MessageContent at line 1 column "
       "17",
       kData},
      {"{\"model\":\"m\",\n\"messages\":[],\n\"stream\":1}",
       "stream: invalid type: integer `1`, expected a boolean at line 3 column 10", kData},
  };
  // The array form takes fields by position: the request has 9, a message 5, a tool 2, a tool call
  // 3 and its function 2. One element short is an invalid length Data fault, one too many is
  // "trailing characters" at the extra element's first byte, and a comma before a closing bracket
  // is a Syntax fault. Paths in array forms use [index] even for fields, so "[1][0]" is the first
  // message in the request's second element. A role takes a known lower-case name, or an object
  // with one key whose value is null; a number, an array or a two-key object is a Syntax fault.
  expect_faults(cases);
}

// A key joins the path only after its colon; before it the fault is the holding object's. The
// empty key is a key like any other.
TEST(RequestReader, NamesAKeyOnlyOnceItsValueBegins) {
  // An empty key adds an empty segment to the path. A fault under it therefore reads ": message"
  // at the top, "messages[0]." inside a message and "parameters..b" further down. The path also
  // reaches into the free-form parameters value, as "parameters.a" shows.
  const FaultCase cases[] = {
      {R"({"model" "x"})", "expected `:` at line 1 column 10", kSyntax},
      {R"({"model")", "EOF while parsing an object at line 1 column 8", kSyntax},
      {R"({"model":)", "model: EOF while parsing a value at line 1 column 9", kSyntax},
      {R"({"model": )", "model: EOF while parsing a value at line 1 column 10", kSyntax},
      {R"({"model":"m","messages":[{"role":"user","content":"x"},{"role")",
       "messages[1]: EOF while parsing an object at line 1 column 62", kSyntax},
      {R"({"model":"m","messages":[{"role":"user","content":"x"},{"role":)",
       "messages[1].role: EOF while parsing a value at line 1 column 63", kSyntax},
      {R"({"model":"m","messages":[{"role" 1}]})", "messages[0]: expected `:` at line 1 column 34",
       kSyntax},
      {R"({"model":"m","x" 1})", "expected `:` at line 1 column 18", kSyntax},
      {R"({"model":"m","messages":[{"x")",
       "messages[0]: EOF while parsing an object at line 1 "
       "column 29",
       kSyntax},
      {R"({"model":"m","messages":[],"x":{"a" 1}})", "x: expected `:` at line 1 column 37",
       kSyntax},
      {R"({"model":"m","messages":[{"role":{"user" null}}]})",
       "messages[0].role: expected `:` at line 1 column 42", kSyntax},
      {R"({"model":"m","messages":[{"role":"user","content":[{"text" 1}]}]})",
       "messages[0].content[0]: expected `:` at line 1 column 60", kSyntax},
      {R"({"model":"m","messages":[],"tools":[{"type":"t","function":{"name":"f",)"
       R"("description":"d","parameters":{"a":{"b" 1}}}}]})",
       "tools[0].function.parameters.a: expected `:` at line 1 column 113", kSyntax},
      {R"({"model":"m","messages":[],"tool_choice":{"type":"function","function" 1}})",
       "tool_choice: expected `:` at line 1 column 72", kSyntax},
      // The empty key.
      {R"({"":-x,"model":"m","messages":[]})", ": invalid number at line 1 column 6", kSyntax},
      {R"({"":{"a":tru},"model":"m","messages":[]})", ": expected ident at line 1 column 13",
       kSyntax},
      {R"({"" 1,"model":"m","messages":[]})", "expected `:` at line 1 column 5", kSyntax},
      {R"({"":1,"model":1,"messages":[]})",
       "model: invalid type: integer `1`, expected a string at line 1 column 15", kData},
      {R"({"model":"m","messages":[{"":[}]})", "messages[0].: expected value at line 1 column 31",
       kSyntax},
      {R"({"model":"m","messages":[],"tools":[{"type":"t","function":{"name":"f",)"
       R"("description":"d","parameters":{"":{"b":tru}}}}]})",
       "tools[0].function.parameters..b: expected ident at line 1 column 115", kSyntax},
  };
  // EOF faults point at the last byte of the body, so trailing white space moves the column, as
  // columns 9 and 10 of the two "model": cases show.
  expect_faults(cases);
}

// Fails the current test without stopping it, printing the fault text, and hands back a default
// request, so later checks fail on values rather than reading a missing result.
ChatCompletionRequest read_ok(std::string_view body) {
  auto read = read_chat_completion_request(body);
  EXPECT_TRUE(read.has_value()) << body << "\n" << (read ? "" : json_error_text(read.error()));
  return read ? std::move(*read) : ChatCompletionRequest{};
}

// Keys may come in any order. Unknown keys, such as "extra" and the "x" inside a content part, are
// skipped, and bytes after the closing brace of the top value are ignored, not refused. A role
// written as the object {"user": null} gives Role::User, and max_tokens takes the full u32 range
// up to 4294967295.
TEST(RequestReader, ReadsEveryFieldOfAFullRequest) {
  const auto req = read_ok(R"({
    "model": "gpt-4o", "extra": {"deep": [1, {"x": null}]},
    "messages": [
      {"role": "system", "content": "be brief"},
      {"role": {"user": null}, "content": [
          {"type": "text", "text": "look"},
          {"image_url": {"url": "http://h/i.png", "detail": "high"}, "type": "image_url", "x": 1}],
       "name": "ann"},
      {"role": "assistant", "content": "", "tool_calls": [
          {"id": "c1", "type": "function", "function": {"name": "ls", "arguments": "{\"a\":1}"}}]},
      {"role": "tool", "content": "ok", "tool_call_id": "c1"}
    ],
    "temperature": 0.7, "top_p": 1, "max_tokens": 4294967295, "stream": false,
    "tools": [{"type": "function", "function": {"name": "ls", "description": "list",
               "parameters": {"type": "object", "properties": {"p": {"type": "string"}}}}}],
    "tool_choice": "auto", "stop": ["\n\n", "END"]
  } trailing bytes that are no JSON)");
  EXPECT_EQ(req.model, "gpt-4o");
  ASSERT_EQ(req.messages.size(), 4u);
  EXPECT_EQ(req.messages[0].role, Role::System);
  // Plain string content is held as the std::string alternative of the content variant.
  EXPECT_EQ(std::get<std::string>(req.messages[0].content), "be brief");
  EXPECT_EQ(req.messages[1].role, Role::User);
  EXPECT_EQ(req.messages[1].name, "ann");
  // A content array becomes ContentParts, each element a TextPart or an ImageUrlPart chosen by its
  // "type" tag.
  const auto& parts = std::get<ContentParts>(req.messages[1].content);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(std::get<TextPart>(parts[0]).text, "look");
  // This part's "type" key comes after its payload, so the tag is found wherever it sits in the
  // object.
  EXPECT_EQ(std::get<ImageUrlPart>(parts[1]).image_url, (ImageUrl{"http://h/i.png", "high"}));
  ASSERT_TRUE(req.messages[2].tool_calls.has_value());
  // arguments stays a JSON string, with its escaped quotes resolved, not a parsed value.
  EXPECT_EQ((*req.messages[2].tool_calls)[0],
            (ToolCall{"c1", "function", ToolCallFunction{"ls", R"({"a":1})"}}));
  EXPECT_EQ(req.messages[3].tool_call_id, "c1");
  // 0.7 is rounded to the nearest float, so it equals the float literal 0.7f.
  EXPECT_EQ(req.temperature, 0.7f);
  // top_p written as the integer 1 is accepted by a float field.
  EXPECT_EQ(req.top_p, 1.0f);
  EXPECT_EQ(req.max_tokens, 4294967295u);
  EXPECT_EQ(req.stream, false);
  ASSERT_TRUE(req.tools.has_value());
  EXPECT_EQ((*req.tools)[0].function.description, "list");
  // parameters is kept as a JSON value that can be searched by key.
  EXPECT_NE((*req.tools)[0].function.parameters.find("properties"), nullptr);
  // A string tool choice is held as the std::string alternative of ToolChoice.
  EXPECT_EQ(req.tool_choice, (ToolChoice{std::string("auto")}));
  EXPECT_EQ(req.stop, (std::vector<std::string>{"\n\n", "END"}));
}

TEST(RequestReader, ResolvesEscapesInStringsAndKeys) {
  const auto req =
      read_ok(R"({"mod\u0065l":"a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00","messages":[]})");
  EXPECT_EQ(req.model, "a\"b\\c/d\b\f\n\r\t\u00e9\U0001F600");
}

// Each optional field given null compares equal to one left out. The expected value relies on a
// default-constructed ChatMessage having Role::User.
TEST(RequestReader, TakesNullOfAnOptionalFieldAsAbsent) {
  const auto req = read_ok(
      R"({"model":"m","messages":[{"role":"user","content":"x","name":null,"tool_calls":null}],)"
      R"("temperature":null,"top_p":null,"max_tokens":null,"stream":null,"tools":null,)"
      R"("tool_choice":null,"stop":null})");
  ChatCompletionRequest expected;
  expected.model = "m";
  // emplace_back returns the new message, so its content is set in place.
  expected.messages.emplace_back().content = std::string("x");
  EXPECT_EQ(req, expected);
}

// In the request array, temperature is third, max_tokens fifth, tools seventh and tool_choice
// eighth. A message array begins with role, content and name, and its fifth element holds the tool
// calls. A tool is type then function, and its function is name, description and parameters.
TEST(RequestReader, ReadsTheArrayFormOfEveryRecord) {
  const auto req =
      read_ok(R"(["m",[["user","hi","n",null,[["1","function",["f","{}"]]]]],1,null,7,true,)"
              R"([["function",["f","d",null]]],["function",["f"]],["x"]])");
  ASSERT_EQ(req.messages.size(), 1u);
  EXPECT_EQ(req.messages[0].name, "n");
  EXPECT_EQ((*req.messages[0].tool_calls)[0].function.arguments, "{}");
  EXPECT_EQ(req.temperature, 1.0f);
  EXPECT_EQ(req.max_tokens, 7u);
  // A null parameters in the array form is kept as a JSON null value.
  EXPECT_TRUE((*req.tools)[0].function.parameters.is_null());
  EXPECT_EQ(req.tool_choice, (ToolChoice{ToolChoiceObject{"function", {"f"}}}));
}

// A part's tag may be the string "text" or "image_url", or the index 0 or 1, and a part may also
// be a [tag, payload] array. Keys outside the chosen variant are ignored, even image_url under a
// text tag, but a repeated key is not. Every refusal inside the content, whatever its cause, is
// reported as the untagged mismatch at messages[0].content, not at the part.
TEST(RequestReader, MatchesContentPartForms) {
  struct Case {
    const char* content;
    bool accepted;
  } cases[] = {
      {R"([])", true},
      {R"([{"text":"a","type":"text"}])", true},
      {R"([{"type":0,"text":"a"}])", true},
      {R"([{"type":1,"image_url":{"url":"u"}}])", true},
      {R"([{"type":"image_url","image_url":["u",null]}])", true},
      {R"([["text","a"]])", true},
      {R"([[1,{"url":"u","detail":null}]])", true},
      {R"([{"type":"text","text":"a","image_url":5,"other":[1]}])", true},
      {R"([{"text":"a"}])", false},                              // no type
      {R"([{"type":"text","type":"text","text":"a"}])", false},  // type twice
      {R"([{"type":"video","text":"a"}])", false},               // unknown type
      {R"([{"type":2,"text":"a"}])", false},                     // tag beyond the two
      {R"([{"type":"Text","text":"a"}])", false},                // case matters
      {R"([{"type":"text","text":null}])", false},               // text null
      {R"([{"type":"text","text":"a","text":"b"}])", false},     // field twice
      {R"([{"type":"image_url","image_url":"u"}])", false},      // url as plain string
      {R"([{"type":"image_url","image_url":{"url":"u","detail":1}}])", false},
      {R"([{"type":"image_url","image_url":["u"]}])", false},  // array form too short
      {R"([["text","a","b"]])", false},                        // three elements
      {R"([["text"]])", false},
      {R"([{"type":"text","text":"a"},5])", false},  // one bad element
      {R"("plain")", true},
      {R"(5)", false},
      {R"(true)", false},
      {R"({"type":"text","text":"a"})", false},
  };
  for (const auto& c : cases) {
    // Each content is spliced into the one user message of an otherwise minimal request.
    const std::string body =
        std::string(R"({"model":"m","messages":[{"role":"user","content":)") + c.content + "}]}";
    const auto read = read_chat_completion_request(body);
    EXPECT_EQ(read.has_value(), c.accepted) << c.content;
    // The message is checked only for bodies meant to be refused and actually refused; a wrong
    // acceptance is already reported by the line above.
    if (!c.accepted && !read.has_value()) {
      EXPECT_EQ(read.error().message,
                "data did not match any variant of untagged enum MessageContent");
      EXPECT_EQ(read.error().path, "messages[0].content");
    }
  }
}

// Any string is accepted as a choice. An object needs type and a function with a string name;
// extra keys are ignored, but none may repeat. The array form needs both elements, and its
// function, in array form, takes exactly one.
TEST(RequestReader, MatchesToolChoiceForms) {
  struct Case {
    const char* choice;
    bool accepted;
  } cases[] = {
      {R"("whatever")", true},
      {R"({"type":"function","function":{"name":"f"},"x":1})", true},
      {R"(["function",["f"]])", true},
      {R"({"function":{"name":"f"}})", false},
      {R"({"type":"function","function":{"name":"f"},"type":"x"})", false},
      {R"({"type":"function","function":{"name":1}})", false},
      {R"({"type":"function","function":["f","g"]})", false},
      {R"(["function"])", false},
      {R"(3)", false},
  };
  for (const auto& c : cases) {
    const std::string body =
        std::string(R"({"model":"m","messages":[],"tool_choice":)") + c.choice + "}";
    const auto read = read_chat_completion_request(body);
    EXPECT_EQ(read.has_value(), c.accepted) << c.choice;
    if (!c.accepted && !read.has_value()) {
      // Only the path and message are compared, leaving out the place.
      EXPECT_EQ(json_error_text(read.error()).substr(0, 71),
                "tool_choice: data did not match any variant of untagged enum ToolChoice")
          << c.choice;
    }
  }
}

// 0.1 rounds to the nearest float. 16777217 is 2^24 + 1, halfway between the floats 16777216 and
// 16777218, and ties to even give 16777216. -1e39 lies past the float range but within double, so
// it becomes negative infinity and is no fault, unlike 1e400. 1e-400 underflows to 0.
TEST(RequestReader, RoundsFloatsToThirtyTwoBits) {
  EXPECT_EQ(read_ok(R"({"model":"m","messages":[],"temperature":0.1})").temperature, 0.1f);
  EXPECT_EQ(read_ok(R"({"model":"m","messages":[],"temperature":16777217})").temperature,
            16777216.0f);
  const auto big = read_ok(R"({"model":"m","messages":[],"temperature":-1e39})");
  ASSERT_TRUE(big.temperature.has_value());
  EXPECT_TRUE(std::isinf(*big.temperature) && *big.temperature < 0);
  EXPECT_EQ(read_ok(R"({"model":"m","messages":[],"top_p":1e-400})").top_p, 0.0f);
}

// Builds depth opening brackets followed by as many closing ones, an array nested depth levels
// deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The outermost bracket of nested(123) sits on level 5 and its innermost on level 127, which is
// accepted. One more bracket reaches level 128 and is refused as a Syntax fault whose path runs
// into the nested arrays by index.
TEST(RequestReader, LimitsNestingOfReadValuesOnly) {
  // The parameters value sits on level 5: request, tools, tool, function, parameters.
  const auto with_parameters = [](const std::string& value) {
    return R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f",)"
           R"("description":"d","parameters":)" +
           value + "}}]}";
  };
  EXPECT_TRUE(read_chat_completion_request(with_parameters(nested(123))).has_value());
  const auto deep = read_chat_completion_request(with_parameters(nested(124)));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().kind, kSyntax);
  EXPECT_EQ(deep.error().path.value_or("").substr(0, 30), "tools[0].function.parameters[0");

  // Values of unknown keys are skipped without limit and without recursion.
  const std::string skipped = R"({"model":"m","x":)" + nested(1 << 20) + R"(,"messages":[]})";
  EXPECT_TRUE(read_chat_completion_request(skipped).has_value());
}

TEST(RequestReader, SurvivesTwoMebibytesOfOpenBrackets) {
  const std::string opens(2u << 20, '[');
  // Read as the array form, the top array's first element must be the model string. The fault
  // therefore comes at the second "[" as a Data fault at path [0], before any deep nesting.
  const auto top = read_chat_completion_request(opens);
  ASSERT_FALSE(top.has_value());
  // The array form's first element, the model, is no string.
  EXPECT_EQ(top.error().message, "invalid type: sequence, expected a string");
  EXPECT_EQ(top.error().path, "[0]");
  // Under the unknown key x the brackets are skipped to the end of the body, and `{"x":` adds 5
  // bytes, so the EOF column equals the body length.
  const auto in_value = read_chat_completion_request(R"({"x":)" + opens);
  ASSERT_FALSE(in_value.has_value());
  EXPECT_EQ(json_error_text(in_value.error()),
            "x: EOF while parsing a list at line 1 column " + std::to_string(opens.size() + 5));
  // Content is read, not skipped, so here the nesting limit is hit instead.
  const auto in_content =
      read_chat_completion_request(R"({"model":"m","messages":[{"role":"user","content":)" + opens);
  ASSERT_FALSE(in_content.has_value());
  EXPECT_EQ(in_content.error().message, "recursion limit exceeded");
}

// The bad UTF-8 byte, the lone surrogate escape, the out-of-range 1e999 and the bad key byte would
// each fail the request if they were read.
TEST(RequestReader, SkipsUnknownValuesWithoutCheckingTheirText) {
  // Skipped values are only walked: their UTF-8, escapes' code points and number ranges are
  // not examined, as the value is never used.
  EXPECT_TRUE(
      read_chat_completion_request(
          "{\"x\":[\"\xff\",\"\\udc00\",1e999,{\"\xfe\":0}],\"model\":\"m\",\"messages\":[]}")
          .has_value());
}

}  // namespace
}  // namespace tarnwick::wire
