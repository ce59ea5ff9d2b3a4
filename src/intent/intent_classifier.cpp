/*
 * Asks the local model for an intent and routes on the answer. The constructor builds the fixed
 * prompt once. classify_with_llm sends that prompt with only the last user text and passes the
 * first reply choice to the shared verdict reader. decide_route applies the stored routing
 * settings.
 */
#include "intent/intent_classifier.h"

#include "intent/prompts.h"
#include "intent/verdict_reader.h"
#include "wire/message_content.h"

namespace tarnwick::intent {
namespace {

// The content's text, read in place when it is plain text; a part list is joined into `joined`.
std::string_view content_text(const wire::MessageContent& content, std::string& joined) {
  // Plain text is returned as a view without copying; only a part list is joined, so `joined` must
  // outlive the returned view.
  if (const auto* plain = std::get_if<std::string>(&content)) return *plain;
  joined = wire::message_content_text(content);
  return joined;
}

}  // namespace

// prompt_ is built from local_model_, so it depends on local_model_ being declared, and therefore
// initialised, before it.
IntentClassifier::IntentClassifier(llm::LlmClient local_model, config::RoutingConfig routing)
    : local_model_(std::move(local_model)),
      routing_(std::move(routing)),
      prompt_(local_model_.prompt_request(
          kClassificationSystemPrompt,
          std::string(kClassificationPrompt) + std::string(kUserRequestSeparator))) {}

net::Task<std::expected<IntentClassification, error::AppError>> IntentClassifier::classify_with_llm(
    std::span<const wire::ChatMessage> messages) const {
  const wire::ChatMessage* last_user = wire::last_user_message(messages);
  if (!last_user || wire::message_content_is_empty(last_user->content))
    co_return IntentClassification{Intent::Unknown, 0.0f, "No user message found", std::nullopt};

  std::string joined;
  auto reply = co_await local_model_.ask(prompt_, content_text(last_user->content, joined));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  std::string reply_joined;
  // Only the first choice is read, and a reply with no choices reaches the reader as empty text.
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
