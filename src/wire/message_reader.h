// Reading of a chat message, shared by the request and the reply readers (internal).
#pragma once

#include "wire/chat_request.h"
#include "wire/json_reader.h"

namespace tarnwick::wire::detail {

bool read_chat_message(JsonReader& reader, ChatMessage& message);

}  // namespace tarnwick::wire::detail
