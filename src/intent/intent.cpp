/*
 * Converts between Intent values and their upper-case names: intent_text gives each value its one
 * spelling, and intent_from_name maps a name back regardless of case, also accepting one alternate
 * spelling.
 */
#include "intent/intent.h"

#include <array>
#include <utility>

#include "text/case.h"

namespace tarnwick::intent {

std::string_view intent_text(Intent intent) {
  switch (intent) {
    case Intent::Shell:
      return "SHELL";
    case Intent::SimpleCode:
      return "SIMPLE_CODE";
    case Intent::Debug:
      return "DEBUG";
    case Intent::Architecture:
      return "ARCHITECTURE";
    case Intent::Exploration:
      return "EXPLORATION";
    case Intent::Review:
      return "REVIEW";
    case Intent::Meta:
      return "META";
    case Intent::Vision:
      return "VISION";
    // Unknown leaves the switch so that it shares the fallback return with any value outside the
    // enumerators.
    case Intent::Unknown:
      break;
  }
  return "UNKNOWN";
}

Intent intent_from_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, Intent>, 9> kNames{{
      {"SHELL", Intent::Shell},
      {"SIMPLE_CODE", Intent::SimpleCode},
      {"SIMPLECODE", Intent::SimpleCode},
      {"DEBUG", Intent::Debug},
      {"ARCHITECTURE", Intent::Architecture},
      {"EXPLORATION", Intent::Exploration},
      {"REVIEW", Intent::Review},
      {"META", Intent::Meta},
      {"VISION", Intent::Vision},
  }};
  // The name is upper-cased once so the table can be compared exactly; e.g. "simpleCode" becomes
  // "SIMPLECODE" and matches the alias, while " DEBUG" stays unmatched because nothing is trimmed.
  const std::string upper = text::to_upper(name);
  for (const auto& [text, intent] : kNames)
    if (upper == text) return intent;
  return Intent::Unknown;
}

}  // namespace tarnwick::intent
