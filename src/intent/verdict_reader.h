// The reader of the local model's classification verdict. Pure and thread-safe.
#pragma once

#include <expected>
#include <string_view>

#include "error/app_error.h"
#include "intent/intent.h"
#include "wire/json_value.h"

namespace tarnwick::intent {

// The part of a reply that holds the JSON, by the first rule that applies:
// 1. after the first "```json": from the first "[" (only when there is none, the first "{") up to
//    the next "```" or the end;
// 2. from the first "{" through the last "}";
// 3. from the first "[" through the last "]";
// 4. the whole reply without surrounding Unicode White_Space.
// In rules 2 and 3 a closing character that stands before the opening one gives the empty text,
// whatever lies between them (so the reading fails and the caller falls back).
std::string_view select_verdict_text(std::string_view reply);

// Builds the classification field by field; a key that is missing or of another JSON type (or a
// value that is no object) takes its default: UNKNOWN, 0, "No reasoning provided", no sub-intent.
// The confidence is narrowed from double to the nearest float and not clamped.
IntentClassification classification_from_verdict(const wire::JsonValue& verdict);

// Reads exactly one JSON value from the selected text; a failure is the Intent kind with
// "Failed to parse intent classification: " and the JSON reader's display text.
[[nodiscard]] std::expected<IntentClassification, error::AppError> parse_intent_classification(
    std::string_view reply);

}  // namespace tarnwick::intent
