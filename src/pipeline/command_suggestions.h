// Shell commands suggested for local-only requests that ask for a listing or a count. Nothing in
// the system runs them; the server only counts them. Pure and thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"
#include "intent/intent.h"
#include "wire/chat_request.h"

namespace tarnwick::pipeline {

struct LocalCommand {
  std::string program;  // "ls" or "find"
  std::vector<std::string> args;
  std::optional<std::string> reserved_text;  // always absent
  bool reserved_flag = false;                // always false

  bool operator==(const LocalCommand&) const = default;
};

// Empty unless `tool-execution.enabled` and the intent is SHELL (any confidence) or SIMPLE_CODE
// with a confidence strictly above 0.8; then the suggestions for the messages.
std::vector<LocalCommand> maybe_suggest_commands(const config::ToolExecutionConfig& settings,
                                                 const intent::IntentClassification& verdict,
                                                 std::span<const wire::ChatMessage> messages);

// From the lower-cased text of the last user message: "ls -la src" or "ls -la tests" for a
// listing question, then "find . -type f" for a question counting files.
std::vector<LocalCommand> suggest_commands(std::span<const wire::ChatMessage> messages);

}  // namespace tarnwick::pipeline
