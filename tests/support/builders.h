// Messages, chat bodies and local model replies that many tests build.
#pragma once

#include <string>
#include <string_view>

#include "support/fake_http_server.h"
#include "wire/chat_request.h"

namespace tarnwick::testing {

// The `extra` of a chat body that asks for a streamed reply.
inline constexpr std::string_view kStreamed = R"(,"stream":true)";

// A chat request body whose one user message is `user_text` (a JSON string literal's inside),
// with `extra` members appended to the object.
std::string chat_body(std::string_view user_text, std::string_view extra = "");

wire::ChatMessage message(wire::Role role, wire::MessageContent content);
wire::ChatMessage user_message(std::string text);

// A chat completion with these `choices` (a JSON array).
std::string completion_with(std::string_view choices);
// A chat completion whose first choice carries `content` (a JSON string literal's inside).
std::string completion(std::string_view content);

// A local model reply whose verdict is `intent` with `confidence` (JSON text, as "0.95").
FakeReply verdict_reply(std::string_view intent, std::string_view confidence);

// A JSON reply that never ends: 64 KiB chunks, 64 GiB in all, more than any limit lets through.
FakeReply endless_json_reply();

}  // namespace tarnwick::testing
