/*
 * Reads and writes the JSON of a chat completion request. Reading goes through JsonReader:
 * read_record walks each record by field index, where the order of a field-name table fixes the
 * index. Optional fields take null. Message content and tool choice, which are untagged unions,
 * are read in full as a JsonValue and then matched one form at a time. Common content-part lists
 * first go through a direct reader that rewinds when it declines. Writing puts out members in a
 * fixed order as literal JSON fragments and leaves absent optionals out. PromptRequest builds,
 * ahead of time, the bytes around a user text so that each request only escapes that text.
 */
#include "wire/chat_request.h"

#include <utility>

#include "wire/json_reader.h"
#include "wire/json_writer.h"
#include "wire/message_reader.h"

namespace tarnwick::wire {

std::string_view role_text(Role role) {
  switch (role) {
    case Role::System:
      return "system";
    case Role::User:
      return "user";
    case Role::Assistant:
      return "assistant";
    case Role::Tool:
      return "tool";
  }
  // This is reached only by a value outside the four enumerators, which is written as "user".
  return "user";
}

namespace detail {
namespace {

constexpr std::string_view kRequestFields[] = {"model", "messages",    "temperature",
                                               "top_p", "max_tokens",  "stream",
                                               "tools", "tool_choice", "stop"};
// The order of the field names fixes the index that read_request's switch receives: 0 is model and
// 8 is stop.
constexpr RecordShape kRequestShape{"struct ChatCompletionRequest",
                                    "struct ChatCompletionRequest with 9 elements", kRequestFields,
                                    9, 0b11};

constexpr std::string_view kMessageFields[] = {"role", "content", "name", "tool_call_id",
                                               "tool_calls"};
constexpr RecordShape kMessageShape{"struct ChatMessage", "struct ChatMessage with 5 elements",
                                    kMessageFields, 5, 0b11};

constexpr std::string_view kToolFields[] = {"type", "function"};
constexpr RecordShape kToolShape{"struct Tool", "struct Tool with 2 elements", kToolFields, 2,
                                 0b11};

constexpr std::string_view kToolFunctionFields[] = {"name", "description", "parameters"};
constexpr RecordShape kToolFunctionShape{
    "struct ToolFunction", "struct ToolFunction with 3 elements", kToolFunctionFields, 3, 0b111};

constexpr std::string_view kToolCallFields[] = {"id", "type", "function"};
constexpr RecordShape kToolCallShape{"struct ToolCall", "struct ToolCall with 3 elements",
                                     kToolCallFields, 3, 0b111};

constexpr std::string_view kToolCallFunctionFields[] = {"name", "arguments"};
constexpr RecordShape kToolCallFunctionShape{"struct ToolCallFunction",
                                             "struct ToolCallFunction with 2 elements",
                                             kToolCallFunctionFields, 2, 0b11};

// match_role turns the index into a Role by cast, so this order must match Role's enumerator
// values.
constexpr std::string_view kRoleTexts[] = {"system", "user", "assistant", "tool"};

template <class T, class F>
bool read_optional(JsonReader& r, std::optional<T>& out, F&& read) {
  // As used here, a negative result is a failure and 1 means null was read, which empties the
  // optional. Any other result leaves the value to `read`, which fills a freshly emplaced T.
  const int null = r.read_null();
  if (null < 0) return false;
  if (null == 1) {
    out.reset();
    return true;
  }
  return read(out.emplace());
}

bool read_u32(JsonReader& r, std::uint32_t& out) {
  std::uint64_t value = 0;
  // Values above UINT32_MAX are rejected with "u32" in the error; they do not wrap, so 4294967296
  // fails rather than becoming 0.
  if (!r.read_unsigned(UINT32_MAX, "u32", value)) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool match_role(std::string_view text, Role& role) {
  // Matching is exact and case-sensitive, so "User" is an unknown variant.
  for (std::size_t i = 0; i < 4; ++i) {
    if (text == kRoleTexts[i]) {
      role = static_cast<Role>(i);
      return true;
    }
  }
  return false;
}

std::string unknown_role(std::string_view text) {
  return std::string("unknown variant `")
      .append(text)
      .append("`, expected one of `system`, `user`, `assistant`, `tool`");
}

// A role is a unit variant: its text, or an object whose one member is the text with null.
bool read_role(JsonReader& r, Role& role) {
  // A role is accepted either as "user" or as {"user":null}. A leading quote means the plain
  // string form.
  const int c = r.peek_ws();
  if (c == '"') {
    r.eat();
    Key key;
    if (!r.parse_key(key)) return false;
    // The error is placed at the reader's index, which is just past the key text.
    if (!match_role(key.text, role)) return r.data_at(unknown_role(key.text), r.index());
    return true;
  }
  if (c != '{') {
    return r.syntax(c < 0 ? Syntax::EofValue : Syntax::ExpectedValue, r.peek_index());
  }
  if (!r.enter()) return false;
  r.eat();
  const int k = r.peek_ws();
  if (k != '"') {
    if (k < 0) return r.syntax(Syntax::EofValue, r.peek_index());
    return r.invalid_type("variant identifier");
  }
  r.eat();
  Key key;
  if (!r.parse_key(key)) return false;
  if (!match_role(key.text, role)) return r.data_at(unknown_role(key.text), r.index());
  if (!r.colon()) return false;
  // While the unit value is read, the variant name is pushed onto the error path; pop removes it
  // once the null is read.
  r.push_field(role_text(role));
  const int v = r.peek_ws();
  if (v != 'n') {
    if (v < 0) return r.syntax(Syntax::EofValue, r.peek_index());
    return r.invalid_type("unit");
  }
  r.eat();
  // The 'n' has already been taken, so only "ull" is left to match.
  if (!r.parse_ident("ull", 3)) return false;
  r.pop();
  r.leave();
  const int d = r.peek_ws();
  if (d == '}') {
    r.eat();
    return true;
  }
  // A second member, as in {"user":null,"tool":null}, ends here with ExpectedValue; end of input
  // gives EofObject.
  return r.syntax(d < 0 ? Syntax::EofObject : Syntax::ExpectedValue, r.index());
}

// ---- Matching of a held value against the forms of an untagged union. A failure only says
// that the form does not fit; why is never reported.

std::string* as_text(JsonValue& value) { return std::get_if<std::string>(&value.value); }

// The member named `key`, and how often it occurs.
JsonValue* find_member(JsonObject& object, std::string_view key, int& count) {
  // Every occurrence is counted and the last one is returned, so callers reject duplicate keys by
  // their count.
  JsonValue* found = nullptr;
  count = 0;
  for (auto& member : object) {
    if (member.first == key) {
      ++count;
      found = &member.second;
    }
  }
  return found;
}

bool match_optional_text(JsonValue& value, std::optional<std::string>& out) {
  // A null leaves `out` as it is, and the callers pass it empty.
  if (value.is_null()) return true;
  std::string* text = as_text(value);
  if (text == nullptr) return false;
  out = std::move(*text);
  return true;
}

bool match_image_url(JsonValue& held, ImageUrl& out) {
  if (auto* object = std::get_if<JsonObject>(&held.value)) {
    int urls = 0;
    int details = 0;
    JsonValue* url = find_member(*object, "url", urls);
    JsonValue* detail = find_member(*object, "detail", details);
    // The object form needs "url" exactly once and "detail" at most once; any other members are
    // ignored.
    if (urls != 1 || details > 1) return false;
    std::string* text = as_text(*url);
    if (text == nullptr) return false;
    if (detail != nullptr && !match_optional_text(*detail, out.detail)) return false;
    out.url = std::move(*text);
    return true;
  }
  if (auto* items = std::get_if<JsonArray>(&held.value)) {
    // The array form is positional, [url, detail], with both items present; detail may be null.
    if (items->size() != 2) return false;
    std::string* text = as_text((*items)[0]);
    if (text == nullptr || !match_optional_text((*items)[1], out.detail)) return false;
    out.url = std::move(*text);
    return true;
  }
  return false;
}

// 0 for the text form, 1 for the image form, -1 for anything else.
int part_tag(const JsonValue& tag) {
  if (const auto* text = std::get_if<std::string>(&tag.value)) {
    if (*text == "text") return 0;
    if (*text == "image_url") return 1;
    return -1;
  }
  // A number 0 or 1 picks the variant by its index; any other number or type gives -1.
  if (const auto* number = std::get_if<std::uint64_t>(&tag.value)) {
    if (*number <= 1) return static_cast<int>(*number);
  }
  return -1;
}

bool match_part_field(int tag, JsonValue& field, ContentPart& out) {
  if (tag == 0) {
    std::string* text = as_text(field);
    if (text == nullptr) return false;
    out = TextPart{std::move(*text)};
    return true;
  }
  if (tag == 1) {
    ImageUrlPart part;
    if (!match_image_url(field, part.image_url)) return false;
    out = std::move(part);
    return true;
  }
  return false;
}

bool match_part(JsonValue& held, ContentPart& out) {
  if (auto* object = std::get_if<JsonObject>(&held.value)) {
    int types = 0;
    JsonValue* type = find_member(*object, "type", types);
    if (types != 1) return false;
    const int tag = part_tag(*type);
    if (tag < 0) return false;
    int fields = 0;
    // The payload member is named by the tag: "text" for 0, "image_url" for 1. Other members are
    // ignored.
    JsonValue* field = find_member(*object, tag == 0 ? "text" : "image_url", fields);
    return fields == 1 && match_part_field(tag, *field, out);
  }
  if (auto* items = std::get_if<JsonArray>(&held.value)) {
    if (items->size() != 2) return false;
    // The array form is [tag, payload]. A bad tag gives -1, which match_part_field rejects.
    return match_part_field(part_tag((*items)[0]), (*items)[1], out);
  }
  return false;
}

bool match_tool_choice_function(JsonValue& held, ToolChoiceFunction& out) {
  std::string* name = nullptr;
  if (auto* object = std::get_if<JsonObject>(&held.value)) {
    int names = 0;
    JsonValue* value = find_member(*object, "name", names);
    if (names != 1) return false;
    name = as_text(*value);
  } else if (auto* items = std::get_if<JsonArray>(&held.value)) {
    if (items->size() != 1) return false;
    name = as_text((*items)[0]);
  }
  // A value that is neither an object nor an array leaves name null and does not match.
  if (name == nullptr) return false;
  out.name = std::move(*name);
  return true;
}

bool match_tool_choice_object(JsonValue& held, ToolChoiceObject& out) {
  JsonValue* type = nullptr;
  JsonValue* function = nullptr;
  if (auto* object = std::get_if<JsonObject>(&held.value)) {
    int types = 0;
    int functions = 0;
    type = find_member(*object, "type", types);
    function = find_member(*object, "function", functions);
    if (types != 1 || functions != 1) return false;
  } else if (auto* items = std::get_if<JsonArray>(&held.value)) {
    if (items->size() != 2) return false;
    type = &(*items)[0];
    function = &(*items)[1];
  } else {
    return false;
  }
  std::string* text = as_text(*type);
  // out.type is set only after the function also matches, so a failed match leaves it untouched.
  if (text == nullptr || !match_tool_choice_function(*function, out.function)) return false;
  out.type = std::move(*text);
  return true;
}

// The usual object form of an image reference: "url" and an optional "detail", nothing else.
bool read_plain_image_url(JsonReader& r, ImageUrl& image) {
  // This is part of the direct path: every false leads the caller to rewind, so nothing here
  // reports an error.
  if (r.peek_ws() != '{') return false;
  r.eat();
  bool has_url = false;
  bool has_detail = false;
  int c = r.peek_ws();
  while (c == '"') {
    r.eat();
    Key key;
    if (!r.parse_key(key)) return false;
    const bool url = key.text == "url";
    // Any other key, even one the exact reading would ignore, sends the whole list to the exact
    // reading.
    if (!url && key.text != "detail") return false;
    if (r.peek_ws() != ':') return false;
    r.eat();
    if (url) {
      if (has_url || r.peek_ws() != '"') return false;
      has_url = true;
      r.eat();
      if (!r.parse_string(image.url)) return false;
    } else {
      if (has_detail) return false;
      has_detail = true;
      const int null = r.read_null();
      if (null < 0) return false;
      // A null detail leaves image.detail empty; a string fills it.
      if (null == 0) {
        if (r.peek_ws() != '"') return false;
        r.eat();
        if (!r.parse_string(image.detail.emplace())) return false;
      }
    }
    c = r.peek_ws();
    if (c != ',') break;
    r.eat();
    c = r.peek_ws();
    // A trailing comma before "}" gives up here.
    if (c != '"') return false;
  }
  // An empty object, or one without a url, also goes to the exact reading.
  if (c != '}' || !has_url) return false;
  r.eat();
  return true;
}

// Reads a part list made only of the usual shapes ({"type":"text","text":...} and
// {"type":"image_url","image_url":{"url":...,"detail":...}}, members in any order) straight into
// parts. Gives false for anything else, faults included, and the caller then reads the value by
// the exact rules; so whatever this accepts, the exact reading accepts the same way.
bool read_plain_parts(JsonReader& r, ContentParts& parts) {
  // The direct path declines unless the reader allows three more levels of nesting (list, part,
  // image object), which leaves depth errors to the exact reading.
  if (!r.has_depth(3) || r.peek_ws() != '[') return false;
  r.eat();
  int c = r.peek_ws();
  if (c == ']') {
    r.eat();
    return true;
  }
  for (;;) {
    if (c != '{') return false;
    r.eat();
    int tag = -1;
    bool has_text = false;
    bool has_image = false;
    std::string text;
    ImageUrl image;
    c = r.peek_ws();
    while (c == '"') {
      r.eat();
      Key key;
      if (!r.parse_key(key)) return false;
      const int which = key.text == "type"        ? 0
                        : key.text == "text"      ? 1
                        : key.text == "image_url" ? 2
                                                  : -1;
      if (which < 0 || r.peek_ws() != ':') return false;
      r.eat();
      if (which == 0) {
        if (tag >= 0 || r.peek_ws() != '"') return false;
        r.eat();
        Key name;
        if (!r.parse_key(name)) return false;
        // Only the string tags are taken here. Numeric tags, which match_part accepts, are left to
        // the exact reading.
        tag = name.text == "text" ? 0 : name.text == "image_url" ? 1 : -1;
        if (tag < 0) return false;
      } else if (which == 1) {
        if (has_text || r.peek_ws() != '"') return false;
        has_text = true;
        r.eat();
        if (!r.parse_string(text)) return false;
      } else {
        if (has_image || !read_plain_image_url(r, image)) return false;
        has_image = true;
      }
      c = r.peek_ws();
      if (c != ',') break;
      r.eat();
      c = r.peek_ws();
      if (c != '"') return false;
    }
    if (c != '}') return false;
    r.eat();
    // A part that carries both payloads keeps only the one its tag names, as match_part does.
    if (tag == 0 && has_text) {
      parts.push_back(TextPart{std::move(text)});
    } else if (tag == 1 && has_image) {
      parts.push_back(ImageUrlPart{std::move(image)});
    } else {
      return false;
    }
    c = r.peek_ws();
    if (c == ']') {
      r.eat();
      return true;
    }
    if (c != ',') return false;
    r.eat();
    c = r.peek_ws();
  }
}

// A string is the text form and is read directly; anything else is held first, so that
// malformed JSON anywhere in it is reported as such before the forms are tried.
bool read_content(JsonReader& r, MessageContent& content) {
  const int c = r.peek_ws();
  if (c == '"') {
    r.eat();
    return r.parse_string(content.emplace<std::string>());
  }
  // mark and rewind return the reader to the "[" when the direct path declines, and the parts it
  // gathered are dropped.
  if (c == '[' && r.shortcuts()) {
    const char* start = r.mark();
    ContentParts parts;
    if (read_plain_parts(r, parts)) {
      content = std::move(parts);
      return true;
    }
    r.rewind(start);
  }
  JsonValue held;
  if (!r.read_any(held, true)) return false;
  if (auto* items = std::get_if<JsonArray>(&held.value)) {
    // The parts are sized up front, and match_part overwrites each slot. The first failure stops
    // the loop.
    ContentParts parts(items->size());
    bool all = true;
    for (std::size_t i = 0; i < items->size() && all; ++i) all = match_part((*items)[i], parts[i]);
    if (all) {
      content = std::move(parts);
      return true;
    }
  }
  // Every mismatch gets this one message, including a number or an object as content and any part
  // that fails; which part failed is not told.
  return r.data("data did not match any variant of untagged enum MessageContent");
}

bool read_tool_choice(JsonReader& r, ToolChoice& choice) {
  // The same pattern as for content: a string is the mode, and any other value is held in full and
  // matched against the object form.
  if (r.peek_ws() == '"') {
    r.eat();
    return r.parse_string(choice.emplace<std::string>());
  }
  JsonValue held;
  if (!r.read_any(held, true)) return false;
  ToolChoiceObject object;
  if (match_tool_choice_object(held, object)) {
    choice = std::move(object);
    return true;
  }
  return r.data("data did not match any variant of untagged enum ToolChoice");
}

bool read_tool_call_function(JsonReader& r, ToolCallFunction& f) {
  return r.read_record(kToolCallFunctionShape,
                       [&](std::size_t i) { return r.read_string(i == 0 ? f.name : f.arguments); });
}

bool read_tool_call(JsonReader& r, ToolCall& call) {
  return r.read_record(kToolCallShape, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_string(call.id);
      case 1:
        return r.read_string(call.type);
      default:
        return read_tool_call_function(r, call.function);
    }
  });
}

bool read_tool_function(JsonReader& r, ToolFunction& f) {
  return r.read_record(kToolFunctionShape, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_string(f.name);
      case 1:
        return r.read_string(f.description);
      default:
        // parameters is kept as any JSON value.
        return r.read_any(f.parameters, false);
    }
  });
}

bool read_tool(JsonReader& r, Tool& tool) {
  return r.read_record(kToolShape, [&](std::size_t i) {
    return i == 0 ? r.read_string(tool.type) : read_tool_function(r, tool.function);
  });
}

// ---- writing

void write_content(JsonOut& out, const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) {
    out.string(*text);
    return;
  }
  const auto& parts = std::get<ContentParts>(content);
  out.ch('[');
  bool first = true;
  for (const ContentPart& part : parts) {
    if (!first) out.ch(',');
    first = false;
    if (const auto* text = std::get_if<TextPart>(&part)) {
      // Each part is written type first, then its payload. An absent detail is left out rather
      // than written as null.
      out.raw(R"({"type":"text","text":)");
      out.string(text->text);
    } else {
      const ImageUrl& image = std::get<ImageUrlPart>(part).image_url;
      out.raw(R"({"type":"image_url","image_url":{"url":)");
      out.string(image.url);
      if (image.detail) {
        out.raw(R"(,"detail":)");
        out.string(*image.detail);
      }
      out.ch('}');
    }
    out.ch('}');
  }
  out.ch(']');
}

void write_message(JsonOut& out, const ChatMessage& m) {
  // role_text gives only plain lower-case words, so it is written raw between quotes with no
  // escaping.
  out.raw(R"({"role":")");
  out.raw(role_text(m.role));
  out.raw(R"(","content":)");
  write_content(out, m.content);
  // Absent optionals are left out, not written as null.
  if (m.name) {
    out.raw(R"(,"name":)");
    out.string(*m.name);
  }
  if (m.tool_call_id) {
    out.raw(R"(,"tool_call_id":)");
    out.string(*m.tool_call_id);
  }
  if (m.tool_calls) {
    out.raw(R"(,"tool_calls":[)");
    bool first = true;
    for (const ToolCall& call : *m.tool_calls) {
      if (!first) out.ch(',');
      first = false;
      out.raw(R"({"id":)");
      out.string(call.id);
      out.raw(R"(,"type":)");
      out.string(call.type);
      out.raw(R"(,"function":{"name":)");
      out.string(call.function.name);
      out.raw(R"(,"arguments":)");
      out.string(call.function.arguments);
      out.raw("}}");
    }
    out.ch(']');
  }
  out.ch('}');
}

void write_request(JsonOut& out, const ChatCompletionRequest& req) {
  out.raw(R"({"model":)");
  out.string(req.model);
  out.raw(R"(,"messages":[)");
  bool first = true;
  for (const ChatMessage& m : req.messages) {
    if (!first) out.ch(',');
    first = false;
    write_message(out, m);
  }
  out.ch(']');
  if (req.temperature) {
    out.raw(R"(,"temperature":)");
    out.f32(*req.temperature);
  }
  if (req.top_p) {
    out.raw(R"(,"top_p":)");
    out.f32(*req.top_p);
  }
  if (req.max_tokens) {
    out.raw(R"(,"max_tokens":)");
    out.u64(*req.max_tokens);
  }
  // stream is written whenever it is set, false included.
  if (req.stream) {
    out.raw(R"(,"stream":)");
    out.boolean(*req.stream);
  }
  if (req.tools) {
    out.raw(R"(,"tools":[)");
    bool first_tool = true;
    for (const Tool& tool : *req.tools) {
      if (!first_tool) out.ch(',');
      first_tool = false;
      out.raw(R"({"type":)");
      out.string(tool.type);
      out.raw(R"(,"function":{"name":)");
      out.string(tool.function.name);
      out.raw(R"(,"description":)");
      out.string(tool.function.description);
      out.raw(R"(,"parameters":)");
      out.value(tool.function.parameters);
      out.raw("}}");
    }
    out.ch(']');
  }
  if (req.tool_choice) {
    out.raw(R"(,"tool_choice":)");
    if (const auto* mode = std::get_if<std::string>(&*req.tool_choice)) {
      out.string(*mode);
    } else {
      const auto& object = std::get<ToolChoiceObject>(*req.tool_choice);
      out.raw(R"({"type":)");
      out.string(object.type);
      out.raw(R"(,"function":{"name":)");
      out.string(object.function.name);
      out.raw("}}");
    }
  }
  if (req.stop) {
    out.raw(R"(,"stop":[)");
    bool first_stop = true;
    for (const std::string& s : *req.stop) {
      if (!first_stop) out.ch(',');
      first_stop = false;
      out.string(s);
    }
    out.ch(']');
  }
  out.ch('}');
}

// A first guess of the written size, so that most writes need no regrowth.
std::size_t estimate_size(const ChatCompletionRequest& req) {
  // The guess is 256 bytes plus the model, 48 per message, text plus an eighth for escapes, 64 per
  // part plus its text (or 256 for an image), and 1024 per tool. One 800-character message with
  // model "gpt-x" gives 256 + 5 + 48 + 800 + 100 = 1209.
  std::size_t n = 256 + req.model.size();
  for (const ChatMessage& m : req.messages) {
    n += 48;
    if (const auto* text = std::get_if<std::string>(&m.content)) {
      n += text->size() + text->size() / 8;
    } else {
      for (const ContentPart& part : std::get<ContentParts>(m.content)) {
        n += 64 +
             (std::holds_alternative<TextPart>(part) ? std::get<TextPart>(part).text.size() : 256);
      }
    }
  }
  if (req.tools) n += req.tools->size() * 1024;
  return n;
}

}  // namespace

bool read_chat_message(JsonReader& r, ChatMessage& m) {
  // The field indexes follow kMessageFields: 0 is role, 1 content, 2 name, 3 tool_call_id, and any
  // later index is tool_calls.
  return r.read_record(kMessageShape, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read_role(r, m.role);
      case 1:
        return read_content(r, m.content);
      case 2:
        return read_optional(r, m.name, [&](std::string& s) { return r.read_string(s); });
      case 3:
        return read_optional(r, m.tool_call_id, [&](std::string& s) { return r.read_string(s); });
      default:
        return read_optional(r, m.tool_calls, [&](std::vector<ToolCall>& calls) {
          return read_list(r, calls, [&](ToolCall& call) { return read_tool_call(r, call); });
        });
    }
  });
}

bool read_request(JsonReader& r, ChatCompletionRequest& req) {
  return r.read_record(kRequestShape, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_string(req.model);
      case 1:
        return read_list(r, req.messages, [&](ChatMessage& m) { return read_chat_message(r, m); });
      case 2:
        return read_optional(r, req.temperature, [&](float& v) { return r.read_f32(v); });
      case 3:
        return read_optional(r, req.top_p, [&](float& v) { return r.read_f32(v); });
      case 4:
        return read_optional(r, req.max_tokens, [&](std::uint32_t& v) { return read_u32(r, v); });
      case 5:
        return read_optional(r, req.stream, [&](bool& v) { return r.read_bool(v); });
      case 6:
        return read_optional(r, req.tools, [&](std::vector<Tool>& tools) {
          return read_list(r, tools, [&](Tool& t) { return read_tool(r, t); });
        });
      case 7:
        return read_optional(r, req.tool_choice,
                             [&](ToolChoice& choice) { return read_tool_choice(r, choice); });
      default:
        return read_optional(r, req.stop, [&](std::vector<std::string>& stop) {
          return read_list(r, stop, [&](std::string& s) { return r.read_string(s); });
        });
    }
  });
}

}  // namespace detail

std::expected<ChatCompletionRequest, JsonError> read_chat_completion_request(
    std::string_view body) {
  // Request errors carry the field path; the generic value readers below read without it.
  detail::JsonReader reader(body, /*track_path=*/true);
  ChatCompletionRequest request;
  if (!detail::read_request(reader, request)) return std::unexpected(reader.take_error());
  return request;
}

std::string write_chat_completion_request(const ChatCompletionRequest& request) {
  std::string out;
  write_chat_completion_request(request, out);
  return out;
}

void write_chat_completion_request(const ChatCompletionRequest& request, std::string& out) {
  const std::size_t estimate = detail::estimate_size(request);
  // This reserves only when the room left is short, so a buffer reused across calls keeps its
  // capacity. The text is appended to `out`, which is never cleared.
  if (out.capacity() - out.size() < estimate) out.reserve(out.size() + estimate);
  detail::JsonOut writer(out);
  detail::write_request(writer, request);
}

// Splits one fixed request in two. head_ ends inside the open content string of the user message,
// and tail_ starts by closing it. Nothing is escaped twice: write only needs to escape the user
// text between the two.
PromptRequest::PromptRequest(std::string_view model, std::string_view system,
                             std::string_view instructions, std::optional<float> temperature,
                             std::optional<float> top_p) {
  {
    // This block ends the writer on head_ before the second writer, which reuses the name, is
    // declared.
    detail::JsonOut writer(head_);
    writer.raw(R"({"model":)");
    writer.string(model);
    writer.raw(R"(,"messages":[{"role":"system","content":)");
    writer.string(system);
    writer.raw(R"(},{"role":"user","content":")");
    // Judging by the quotes written around it, string_part writes the escaped text without quotes.
    // The user text is later added right after the instructions, with no separator.
    writer.string_part(instructions);
  }
  detail::JsonOut writer(tail_);
  writer.raw(R"("}])");
  if (temperature) {
    writer.raw(R"(,"temperature":)");
    writer.f32(*temperature);
  }
  if (top_p) {
    writer.raw(R"(,"top_p":)");
    writer.f32(*top_p);
  }
  writer.raw(R"(,"stream":false})");
}

void PromptRequest::write(std::string_view user_text, std::string& out) const {
  // As in estimate_size, an eighth of the user text is allowed for escapes.
  const std::size_t estimate =
      head_.size() + user_text.size() + user_text.size() / 8 + tail_.size();
  if (out.capacity() - out.size() < estimate) out.reserve(out.size() + estimate);
  detail::JsonOut writer(out);
  writer.raw(head_);
  writer.string_part(user_text);
  writer.raw(tail_);
}

std::expected<JsonValue, JsonError> read_json_value(std::string_view text) {
  detail::JsonReader reader(text, /*track_path=*/false);
  JsonValue value;
  // Text after a complete value also fails, by way of end().
  if (!reader.read_any(value, false) || !reader.end()) return std::unexpected(reader.take_error());
  return value;
}

std::expected<bool, JsonError> read_json_members(std::string_view text, JsonMemberSink& sink) {
  detail::JsonReader reader(text, /*track_path=*/false);
  bool object = false;
  // Succeeds with the flag that read_members leaves in `object`. Trailing text fails just as in
  // read_json_value.
  if (!reader.read_members(sink, object) || !reader.end())
    return std::unexpected(reader.take_error());
  return object;
}

void write_json_string(std::string_view text, std::string& out) {
  detail::JsonOut writer(out);
  writer.string(text);
}

void write_json_value(const JsonValue& value, std::string& out) {
  detail::JsonOut writer(out);
  writer.value(value);
}

}  // namespace tarnwick::wire
