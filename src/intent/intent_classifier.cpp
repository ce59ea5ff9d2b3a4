#include "intent/intent_classifier.h"

#include "intent/prompts.h"
#include "intent/verdict_reader.h"
#include "wire/message_content.h"

namespace tarnwick::intent {
net::Task<std::expected<IntentClassification, error::AppError>> IntentClassifier::classify_with_llm(
    std::span<const wire::ChatMessage> messages) const {
  const wire::ChatMessage* last_user = wire::last_user_message(messages);
  if (!last_user || wire::message_content_is_empty(last_user->content))
    co_return IntentClassification{Intent::Unknown, 0.0f, "No user message found", std::nullopt};

  std::string prompt;
  prompt.reserve(kClassificationPrompt.size() + kUserRequestSeparator.size() + 256);
  prompt += kClassificationPrompt;
  prompt += kUserRequestSeparator;
  prompt += wire::message_content_text(last_user->content);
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
