// The chat-completions request records, their reader and their writer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wire/json_error.h"
#include "wire/json_value.h"

namespace tarnwick::wire {

enum class Role { System, User, Assistant, Tool };
std::string_view role_text(Role role);  // "system", "user", "assistant", "tool"

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  bool operator==(const ImageUrl&) const = default;
};

struct TextPart {
  std::string text;
  bool operator==(const TextPart&) const = default;
};
struct ImageUrlPart {
  ImageUrl image_url;
  bool operator==(const ImageUrlPart&) const = default;
};
// ContentPart::Text or ContentPart::ImageUrl, tagged on the wire by "type".
using ContentPart = std::variant<TextPart, ImageUrlPart>;

// MessageContent::Text (a string) or MessageContent::Parts (a list of parts).
using ContentParts = std::vector<ContentPart>;
using MessageContent = std::variant<std::string, ContentParts>;

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // JSON text carried as one string
  bool operator==(const ToolCallFunction&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;
  bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
  Role role = Role::User;
  MessageContent content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  bool operator==(const ChatMessage&) const = default;
};

struct ToolFunction {
  std::string name;
  std::string description;
  JsonValue parameters;  // null is a value here
  bool operator==(const ToolFunction&) const = default;
};

struct Tool {
  std::string type;
  ToolFunction function;
  bool operator==(const Tool&) const = default;
};

struct ToolChoiceFunction {
  std::string name;
  bool operator==(const ToolChoiceFunction&) const = default;
};

struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;
  bool operator==(const ToolChoiceObject&) const = default;
};

// ToolChoice::Mode (any text) or ToolChoice::Object.
using ToolChoice = std::variant<std::string, ToolChoiceObject>;

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<std::vector<std::string>> stop;
  bool operator==(const ChatCompletionRequest&) const = default;
};

// Reads one request from the start of `body`; what follows the value is not examined.
// Failures carry the path of the failing value.
[[nodiscard]] std::expected<ChatCompletionRequest, JsonError> read_chat_completion_request(
    std::string_view body);

// Compact JSON in declared field order, absent optionals left out. Never fails.
std::string write_chat_completion_request(const ChatCompletionRequest& request);
// Appends the same text to `out` (lets callers reuse a buffer).
void write_chat_completion_request(const ChatCompletionRequest& request, std::string& out);

// What write_chat_completion_request writes for a request of `model`, a system message of
// `system`, one user message whose content is `instructions` followed by a text given per call,
// `temperature` and `top_p` when given and "stream": false; without building that record. All
// but that text is written once, when made. Read-only once made.
class PromptRequest {
 public:
  PromptRequest(std::string_view model, std::string_view system, std::string_view instructions,
                std::optional<float> temperature, std::optional<float> top_p);

  // Appends the request whose user message ends with `user_text`.
  void write(std::string_view user_text, std::string& out) const;

 private:
  std::string head_;  // up to the user message's text, its opening quotation mark and instructions
  std::string tail_;  // from the text's closing quotation mark on
};

// Reads exactly one JSON value (only white space may follow) with the plain reader: a failure
// carries message and place but no path. Used for a model's verdict.
[[nodiscard]] std::expected<JsonValue, JsonError> read_json_value(std::string_view text);
// Reads as read_json_value does, with the same failures, but hands the members of an object to
// `sink` instead of building it: true when the value was an object.
[[nodiscard]] std::expected<bool, JsonError> read_json_members(std::string_view text,
                                                               JsonMemberSink& sink);

// Appends a JSON string literal, escaped by the rule every JSON text of the system follows.
void write_json_string(std::string_view text, std::string& out);
// Appends a JSON value compactly, object members in ascending key order.
void write_json_value(const JsonValue& value, std::string& out);

}  // namespace tarnwick::wire
