// The chat-completion reply records, read from the local model's reply only.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "wire/chat_request.h"

namespace tarnwick::wire {

struct ChatCompletionChoice {
  std::uint32_t index = 0;
  ChatMessage message;
  std::string finish_reason;
};

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
};

struct ChatCompletionResponse {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string model;
  std::vector<ChatCompletionChoice> choices;
  Usage usage;
};

// Reads the whole body as one reply; only white space may follow the value. No path is kept.
[[nodiscard]] std::expected<ChatCompletionResponse, JsonError> read_chat_completion_response(
    std::string_view body);

}  // namespace tarnwick::wire
