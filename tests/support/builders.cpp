/*
 * Builds request bodies, messages and fake model replies by plain string concatenation without
 * escaping, so callers pass text that is already valid inside a JSON string or array.
 */
#include "support/builders.h"

namespace tarnwick::testing {

std::string chat_body(std::string_view user_text, std::string_view extra) {
  std::string body = R"({"model":"client-model","messages":[{"role":"user","content":")";
  body += user_text;
  body += "\"}]";
  // `extra` goes after the messages array and before the closing brace, so it must begin with a
  // comma, as kStreamed does.
  body += extra;
  body += "}";
  return body;
}

wire::ChatMessage message(wire::Role role, wire::MessageContent content) {
  wire::ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

wire::ChatMessage user_message(std::string text) {
  return message(wire::Role::User, std::move(text));
}

std::string completion_with(std::string_view choices) {
  return R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":)" +
         std::string(choices) +
         R"(,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";
}

std::string completion(std::string_view content) {
  return completion_with(R"([{"index":0,"message":{"role":"assistant","content":")" +
                         std::string(content) + R"("},"finish_reason":"stop"}])");
}

FakeReply verdict_reply(std::string_view intent, std::string_view confidence) {
  // The verdict JSON sits inside a JSON string, hence the escaped quotes: intent chat with
  // confidence 0.9 gives content {\"intent\":\"chat\",\"confidence\":0.9}.
  return FakeReply::json(completion(R"({\"intent\":\")" + std::string(intent) +
                                    R"(\",\"confidence\":)" + std::string(confidence) + "}"));
}

FakeReply endless_json_reply() {
  FakeReply endless;
  endless.mode = FakeReply::Mode::Forever;
  endless.headers = {{"Content-Type", "application/json"}};
  // One 64 KiB chunk, a '[' followed by spaces, is a JSON value that never closes however often it
  // repeats.
  endless.chunks = {"[" + std::string(64 * 1024 - 1, ' ')};
  endless.max_chunks = 1u << 20;
  return endless;
}

}  // namespace tarnwick::testing
