// The classifier the pipeline asks: the local model client together with a copy of the routing
// settings. Read-only once built; many requests use it at once.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "config/config.h"
#include "error/app_error.h"
#include "intent/intent.h"
#include "intent/route.h"
#include "llm/llm_client.h"
#include "net/asio.h"
#include "wire/chat_request.h"

namespace tarnwick::intent {

class IntentClassifier {
 public:
  IntentClassifier(llm::LlmClient local_model, config::RoutingConfig routing);

  // Asks the local model about the last user message. No user message, or an empty one, gives
  // UNKNOWN 0 "No user message found" without asking. Failures of the exchange come back as
  // `LlmClient` gave them; an unreadable verdict as the Intent kind. `messages` must outlive the
  // call.
  [[nodiscard]] net::Task<std::expected<IntentClassification, error::AppError>> classify_with_llm(
      std::span<const wire::ChatMessage> messages) const;

  // The verdict reader (reads none of the classifier's state).
  [[nodiscard]] static std::expected<IntentClassification, error::AppError>
  parse_intent_classification(std::string_view reply);

  Route decide_route(const IntentClassification& classification) const;

  const llm::LlmClient& local_model() const { return local_model_; }
  const config::RoutingConfig& routing() const { return routing_; }

 private:
  llm::LlmClient local_model_;
  config::RoutingConfig routing_;
  wire::PromptRequest prompt_;  // the classification request but for the user's text
};

}  // namespace tarnwick::intent
