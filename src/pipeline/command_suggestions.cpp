#include "pipeline/command_suggestions.h"

#include <algorithm>
#include <string_view>

#include "text/case.h"
#include "wire/message_content.h"

namespace tarnwick::pipeline {
namespace {

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// Plain ASCII text up to this size is lowered into a buffer the thread keeps.
constexpr std::size_t kKeptLowered = 64 * 1024;

// The lower-cased text of `content`. Plain ASCII text (the usual message) is lowered into the
// thread's buffer, valid until the next call on the thread; any other text by the full Unicode
// mapping into `owned`.
std::string_view lowered_text(const wire::MessageContent& content, std::string& owned) {
  const auto* plain = std::get_if<std::string>(&content);
  if (plain && plain->size() <= kKeptLowered &&
      std::all_of(plain->begin(), plain->end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    thread_local std::string kept;
    kept.assign(*plain);
    for (char& c : kept)
      c = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
    return kept;
  }
  owned = plain ? text::to_lower(*plain)
                : wire::message_content_text(wire::lowercase_message_content(content));
  return owned;
}

LocalCommand command(std::string program, std::vector<std::string> args) {
  return {std::move(program), std::move(args), std::nullopt, false};
}

}  // namespace

std::vector<LocalCommand> maybe_suggest_commands(const config::ToolExecutionConfig& settings,
                                                 const intent::IntentClassification& verdict,
                                                 std::span<const wire::ChatMessage> messages) {
  if (!settings.enabled) return {};
  // A fixed bar, not the routing threshold; NaN fails the comparison.
  const bool wanted = verdict.intent == intent::Intent::Shell ||
                      (verdict.intent == intent::Intent::SimpleCode && verdict.confidence > 0.8f);
  if (!wanted) return {};
  return suggest_commands(messages);
}

std::vector<LocalCommand> suggest_commands(std::span<const wire::ChatMessage> messages) {
  const wire::ChatMessage* last_user = wire::last_user_message(messages);
  if (!last_user) return {};

  std::string owned;
  const std::string_view text = lowered_text(last_user->content, owned);
  std::vector<LocalCommand> out;
  out.reserve(2);
  if (contains(text, "list") || contains(text, "show") || contains(text, "what's in")) {
    if (contains(text, "src")) {
      out.push_back(command("ls", {"-la", "src"}));
    } else if (contains(text, "test")) {
      out.push_back(command("ls", {"-la", "tests"}));
    }
  }
  if ((contains(text, "count") || contains(text, "how many")) && contains(text, "file"))
    out.push_back(command("find", {".", "-type", "f"}));
  return out;
}

}  // namespace tarnwick::pipeline
