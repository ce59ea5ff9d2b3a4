#include "intent/intent_classifier.h"

#include "intent/prompts.h"
#include "intent/verdict_reader.h"
#include "wire/message_content.h"

namespace tarnwick::intent {
namespace {

bool is_empty(const wire::MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return text->empty();
  return std::get<wire::ContentParts>(content).empty();
}

}  // namespace

net::Task<std::expected<IntentClassification, error::AppError>> IntentClassifier::classify_with_llm(
    std::span<const wire::ChatMessage> messages) const {
  const wire::ChatMessage* last_user = nullptr;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == wire::Role::User) {
      last_user = &*it;
      break;
    }
  }
  if (!last_user || is_empty(last_user->content))
    co_return IntentClassification{Intent::Unknown, 0.0f, "No user message found", std::nullopt};

  // Plain text goes into the prompt straight from the message; only a part list is joined first.
  const auto* plain = std::get_if<std::string>(&last_user->content);
  const std::string joined = plain ? std::string() : wire::message_content_text(last_user->content);
  const std::string_view user_text = plain ? std::string_view(*plain) : std::string_view(joined);
  std::string prompt;
  prompt.reserve(kClassificationPrompt.size() + kUserRequestSeparator.size() + user_text.size());
  prompt += kClassificationPrompt;
  prompt += kUserRequestSeparator;
  prompt += user_text;
  std::vector<wire::ChatMessage> ask(1);
  ask[0].role = wire::Role::User;
  ask[0].content = std::move(prompt);

  auto reply = co_await client_.chat(std::move(ask), std::nullopt, kClassificationSystemPrompt);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const std::string text = reply->choices.empty()
                               ? std::string()
                               : wire::message_content_text(reply->choices.front().message.content);
  co_return intent::parse_intent_classification(text);
}

std::expected<IntentClassification, error::AppError> IntentClassifier::parse_intent_classification(
    std::string_view reply) {
  return intent::parse_intent_classification(reply);
}

Route IntentClassifier::decide_route(const IntentClassification& classification) const {
  return intent::decide_route(routing_, classification);
}

}  // namespace tarnwick::intent
