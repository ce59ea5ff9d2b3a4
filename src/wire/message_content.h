// Text operations on message content.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "wire/chat_request.h"

namespace tarnwick::wire {

// A string unchanged; a part list as its text parts joined with "\n", image parts left out.
std::string message_content_text(const MessageContent& content);
// Whether `needle` occurs in the content's text (bytes, case-sensitive; empty is always found).
bool message_content_contains(const MessageContent& content, std::string_view needle);
// A lower-cased copy (Unicode full mapping, final sigma); image parts are copied unchanged.
MessageContent lowercase_message_content(const MessageContent& content);
// Whether the content has no text to read: the empty string or the empty part list.
bool message_content_is_empty(const MessageContent& content);

// The last message with the role user, or null when there is none.
const ChatMessage* last_user_message(std::span<const ChatMessage> messages);

}  // namespace tarnwick::wire

// The display form: exactly the content's text; width, fill and precision are not applied.
template <>
struct fmt::formatter<tarnwick::wire::MessageContent> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  auto format(const tarnwick::wire::MessageContent& content, fmt::format_context& ctx) const {
    const std::string text = tarnwick::wire::message_content_text(content);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
