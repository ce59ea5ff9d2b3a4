/*
 * Reads the local model's classification reply. select_verdict_text cuts the JSON out of
 * surrounding prose or a ```json fence. read_json_members streams its members into VerdictMembers,
 * which stores only the four wanted keys. from_members builds an IntentClassification from them,
 * with defaults for missing or mistyped fields. classification_from_verdict applies the same field
 * rules to a JSON value that has already been parsed.
 */
#include "intent/verdict_reader.h"

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "text/case.h"
#include "text/float_text.h"
#include "wire/chat_request.h"
#include "wire/json_error.h"

namespace tarnwick::intent {
namespace {

constexpr std::string_view kOpeningFence = "```json";
constexpr std::string_view kClosingFence = "```";

// From the first `open` through the last `close`; empty when the last `close` comes first.
std::string_view enclosed(std::string_view reply, std::size_t first_open, char close) {
  const std::size_t last_close = reply.rfind(close);
  // When the last closing bracket comes before the first opening one, an empty view is returned;
  // e.g. "} {" gives "".
  if (last_close < first_open) return reply.substr(first_open, 0);
  return reply.substr(first_open, last_close - first_open + 1);
}

}  // namespace

std::string_view select_verdict_text(std::string_view reply) {
  if (const std::size_t fence = reply.find(kOpeningFence); fence != std::string_view::npos) {
    // Inside a fence, '[' is searched for before '{'; the text runs from there to the next ``` or,
    // if there is none, to the end of the reply.
    std::size_t start = reply.find('[', fence);
    if (start == std::string_view::npos) start = reply.find('{', fence);
    if (start != std::string_view::npos) {
      const std::size_t end = reply.find(kClosingFence, start);
      return end == std::string_view::npos ? reply.substr(start) : reply.substr(start, end - start);
    }
  }
  // Without a usable fence, an object is tried before an array, each taken from its first opening
  // to its last closing bracket, so prose before and after is dropped.
  if (const std::size_t open = reply.find('{');
      open != std::string_view::npos && reply.find('}') != std::string_view::npos)
    return enclosed(reply, open, '}');
  if (const std::size_t open = reply.find('[');
      open != std::string_view::npos && reply.find(']') != std::string_view::npos)
    return enclosed(reply, open, ']');
  // With no bracket pair at all, the whitespace-trimmed reply is handed to the JSON reader
  // unchanged.
  return text::trim_white_space(reply);
}

namespace {

// Builds the classification from the members `find` gives by name (nullptr when missing). Texts
// are moved out of members `find` gives as mutable, copied out of const ones.
template <class Find>
IntentClassification from_members(Find&& find) {
  IntentClassification out;
  const wire::JsonValue* intent = find("intent");
  const std::string* intent_name = intent ? intent->as_string() : nullptr;
  // A missing or non-string intent reads as "UNKNOWN", which intent_from_name maps to Unknown.
  out.intent = intent_from_name(intent_name ? std::string_view(*intent_name) : "UNKNOWN");

  if (const wire::JsonValue* confidence = find("confidence")) {
    std::visit(
        [&out](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // Only numeric JSON values set confidence; a string such as "0.9" leaves the default 0.
          if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t> ||
                        std::is_same_v<T, double>)
            out.confidence = text::narrow_to_float(static_cast<double>(v));
        },
        confidence->value);
  }

  const auto text_of = [](auto& text) -> std::string {
    if constexpr (std::is_const_v<std::remove_reference_t<decltype(text)>>)
      return text;
    else
      return std::move(text);
  };
  auto* reasoning = find("reasoning");
  auto* reasoning_text = reasoning ? std::get_if<std::string>(&reasoning->value) : nullptr;
  // A missing or non-string reasoning becomes "No reasoning provided".
  out.reasoning = reasoning_text ? text_of(*reasoning_text) : std::string("No reasoning provided");

  // sub_intent is set only when its value is a string; null or any other type leaves it empty.
  if (auto* sub_intent = find("sub_intent"))
    if (auto* text = std::get_if<std::string>(&sub_intent->value)) out.sub_intent = text_of(*text);
  return out;
}

// The members a verdict is built from, taken as the reader meets them: a repeated key's last
// value counts, as in an object read whole.
struct VerdictMembers final : wire::JsonMemberSink {
  std::optional<wire::JsonValue> intent, confidence, reasoning, sub_intent;

  void member(std::string_view key, wire::JsonValue&& value) override {
    // Keys other than the four are discarded without their values being stored.
    if (auto* slot = find_slot(key)) *slot = std::move(value);
  }
  std::optional<wire::JsonValue>* find_slot(std::string_view key) {
    if (key == "intent") return &intent;
    if (key == "confidence") return &confidence;
    if (key == "reasoning") return &reasoning;
    if (key == "sub_intent") return &sub_intent;
    return nullptr;
  }
};

}  // namespace

IntentClassification classification_from_verdict(const wire::JsonValue& verdict) {
  return from_members([&](std::string_view key) { return verdict.find(key); });
}

std::expected<IntentClassification, error::AppError> parse_intent_classification(
    std::string_view reply) {
  VerdictMembers members;
  const auto object = wire::read_json_members(select_verdict_text(reply), members);
  // Any read failure becomes the Intent kind, with its message prefixed to the JSON error's
  // display text.
  if (!object)
    return std::unexpected(error::AppError::intent("Failed to parse intent classification: " +
                                                   wire::json_error_display(object.error())));
  return from_members([&](std::string_view key) -> wire::JsonValue* {
    auto* slot = members.find_slot(key);
    // A slot that was never filled counts as missing, so from_members gets nullptr here just as it
    // does from find on a parsed value.
    return slot && *slot ? &**slot : nullptr;
  });
}

}  // namespace tarnwick::intent
