// The local model client: sends chat-completion requests to `llm.endpoint` and reads the replies.
// Built once, then shared read-only: `chat` may run from many tasks at once over one connection
// pool. Every failed exchange is logged on "tarnwick::llm" (except an unreadable 2xx reply) and
// returned as an AppError.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "error/app_error.h"
#include "net/asio.h"
#include "net/http_client.h"
#include "wire/chat_request.h"
#include "wire/chat_response.h"

namespace tarnwick::llm {

class LlmClient {
 public:
  // Keeps `settings`; its outgoing client gets a total limit of `timeout-secs` per call. Fails
  // with Config(Validation) holding the outgoing client's description when it cannot be built.
  [[nodiscard]] static std::expected<LlmClient, error::AppError> create(config::LlmConfig settings);

  // One exchange: a system message with `system` (when given) before `messages`, the settings'
  // model, temperature and top_p, "stream": false, `tools` when given. POSTed to the endpoint as
  // configured, with only a JSON content type of our own.
  [[nodiscard]] net::Task<std::expected<wire::ChatCompletionResponse, error::AppError>> chat(
      std::vector<wire::ChatMessage> messages, std::optional<std::vector<wire::Tool>> tools,
      std::optional<std::string_view> system) const;

  // The request `chat` would send for a system message of `system` and one user message that
  // opens with `instructions`, written once with the settings' model, temperature and top_p.
  [[nodiscard]] wire::PromptRequest prompt_request(std::string_view system,
                                                   std::string_view instructions) const;

  // The exchange `chat` makes for `prompt` with its user message ending in `user_text`, no tools;
  // the body is written straight from them, and `user_text` need not outlive the call.
  [[nodiscard]] net::Task<std::expected<wire::ChatCompletionResponse, error::AppError>> ask(
      const wire::PromptRequest& prompt, std::string_view user_text) const;

  const config::LlmConfig& settings() const { return settings_; }

 private:
  net::Task<std::expected<wire::ChatCompletionResponse, error::AppError>> exchange(
      net::OutgoingRequest call) const;

  LlmClient(config::LlmConfig settings, net::HttpClient client)
      : settings_(std::move(settings)), outgoing_(std::move(client)) {}

  config::LlmConfig settings_;
  net::HttpClient outgoing_;
};

// "503 Service Unavailable"; "599 <unknown status code>" for a code without a registered phrase.
std::string status_text(unsigned status);

// The body as text in the charset its content type names (UTF-8 when none is named or the name
// is unknown); a byte-order mark decides over the named set and is dropped; malformed sequences
// become U+FFFD.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace tarnwick::llm
