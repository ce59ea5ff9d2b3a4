#include "intent/intent_classifier.h"

#include "intent/prompts.h"
#include "intent/verdict_reader.h"
#include "wire/message_content.h"

namespace tarnwick::intent {
namespace {

// The content's text, read in place when it is plain text; a part list is joined into `joined`.
std::string_view content_text(const wire::MessageContent& content, std::string& joined) {
  if (const auto* plain = std::get_if<std::string>(&content)) return *plain;
  joined = wire::message_content_text(content);
  return joined;
}

std::string classification_prompt(const wire::MessageContent& user_content) {
  std::string joined;
  const std::string_view user_text = content_text(user_content, joined);
  std::string prompt;
  prompt.reserve(kClassificationPrompt.size() + kUserRequestSeparator.size() + user_text.size());
  prompt += kClassificationPrompt;
  prompt += kUserRequestSeparator;
  prompt += user_text;
  return prompt;
}

}  // namespace

net::Task<std::expected<IntentClassification, error::AppError>> IntentClassifier::classify_with_llm(
    std::span<const wire::ChatMessage> messages) const {
  const wire::ChatMessage* last_user = wire::last_user_message(messages);
  if (!last_user || wire::message_content_is_empty(last_user->content))
    co_return IntentClassification{Intent::Unknown, 0.0f, "No user message found", std::nullopt};

  std::vector<wire::ChatMessage> ask(1);
  ask[0].role = wire::Role::User;
  ask[0].content = classification_prompt(last_user->content);

  auto reply =
      co_await local_model_.chat(std::move(ask), std::nullopt, kClassificationSystemPrompt);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  std::string reply_joined;
  const std::string_view text =
      reply->choices.empty() ? std::string_view()
                             : content_text(reply->choices.front().message.content, reply_joined);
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
