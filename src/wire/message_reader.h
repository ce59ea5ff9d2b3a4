// Record readers shared by the request and the reply readers (internal).
#pragma once

#include "wire/chat_request.h"
#include "wire/json_reader.h"

namespace tarnwick::wire::detail {

bool read_chat_message(JsonReader& reader, ChatMessage& message);
bool read_request(JsonReader& reader, ChatCompletionRequest& request);

}  // namespace tarnwick::wire::detail
