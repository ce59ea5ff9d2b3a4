// The keyword classifier: the fast fallback used whenever the local model gives no verdict.
// Pure and thread-safe; it never fails.
#pragma once

#include <span>
#include <string_view>

#include "intent/intent.h"
#include "wire/chat_request.h"

namespace tarnwick::intent {

// One keyword list: the first list (in table order) with a keyword inside the lower-cased text of
// the last user message decides the classification.
struct KeywordRule {
  Intent intent;
  float confidence;
  std::string_view reasoning;
  std::span<const std::string_view> keywords;  // lower case; some end with a space
};

// The eight lists in the order they are tested.
std::span<const KeywordRule> keyword_rules();

// Classifies by the last user message alone. No user message, or one whose content is an empty
// string or an empty part list, gives UNKNOWN 0.3 "No user message found"; no list matching gives
// UNKNOWN 0.3 "No patterns matched, using default". A keyword never matches across two text parts.
// Cost: one pass over the text (plus one Unicode lower-casing when it holds non-ASCII bytes).
IntentClassification classify_by_keywords(std::span<const wire::ChatMessage> messages);

}  // namespace tarnwick::intent
