// The chat reply reader on arbitrary bytes (what a local model sends back).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "wire/chat_response.h"
#include "wire/message_content.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto reply = tarnwick::wire::read_chat_completion_response(body);
  if (!reply) {
    FUZZ_CHECK(!tarnwick::wire::json_error_display(reply.error()).empty());
    return 0;
  }
  for (const auto& choice : reply->choices)
    (void)tarnwick::wire::message_content_text(choice.message.content);
  return 0;
}
