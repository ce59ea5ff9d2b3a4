// The fixed texts of the classification exchange with the local model.
#pragma once

#include <string_view>

namespace tarnwick::intent {

// The instructions placed before the user's request (872 bytes, 16 lines, no final line feed).
inline constexpr std::string_view kClassificationPrompt =
    "You are an intent classifier for a code assistant.\n"
    "Classify the user's request into one of these categories:\n"
    "\n"
    "- SHELL: File operations, greps, listings, basic scripting (ls, find, grep, cat, etc.)\n"
    "- SIMPLE_CODE: One-liner fixes, syntax questions, regex help, small code changes\n"
    "- DEBUG: Error log analysis, stack trace investigation, debugging help\n"
    "- ARCHITECTURE: Design discussions, refactoring plans, new features, system design\n"
    "- EXPLORATION: \"How does this work?\", \"Find where X is defined\", understanding "
    "codebases\n"
    "- REVIEW: Code review, security audit, performance analysis\n"
    "- META: Questions about the AI itself, conversation management\n"
    "- VISION: User references an image, screenshot, or diagram\n"
    "\n"
    "Respond with a JSON object:\n"
    "{\"intent\": \"CATEGORY\", \"confidence\": 0.0-1.0, \"reasoning\": \"brief explanation\", "
    "\"sub_intent\": optional}\n"
    "\n"
    "Only output the JSON, nothing else.";

// Stands between the classification prompt and the text of the user's message.
inline constexpr std::string_view kUserRequestSeparator = "\n\nUser request:\n";

// The system message sent with the classification prompt (76 bytes).
inline constexpr std::string_view kClassificationSystemPrompt =
    "You are a JSON-only response bot. Respond with valid JSON only, no markdown.";

}  // namespace tarnwick::intent
