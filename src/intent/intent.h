// The nine intents a chat request is classified into, and the record every classifier produces.
// Plain values; safe to use from any thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::intent {

enum class Intent : std::uint8_t {
  Shell,
  SimpleCode,
  Debug,
  Architecture,
  Exploration,
  Review,
  Meta,
  Vision,
  Unknown,
};

// The upper-case name ("SHELL", "SIMPLE_CODE", ... "UNKNOWN"): the intent's only textual form.
std::string_view intent_text(Intent intent);

// Upper-cases `name` with the Unicode full mapping (nothing trimmed) and looks it up; "SIMPLECODE"
// also names SIMPLE_CODE. Anything else, "UNKNOWN" included, gives Unknown.
Intent intent_from_name(std::string_view name);

struct IntentClassification {
  Intent intent = Intent::Unknown;
  float confidence = 0.0f;  // not clamped: a model's verdict may carry any number
  std::string reasoning;
  std::optional<std::string> sub_intent;  // only a model's verdict sets it

  bool operator==(const IntentClassification&) const = default;
};

}  // namespace tarnwick::intent

template <>
struct fmt::formatter<tarnwick::intent::Intent> : fmt::formatter<std::string_view> {
  auto format(tarnwick::intent::Intent intent, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tarnwick::intent::intent_text(intent), ctx);
  }
};
