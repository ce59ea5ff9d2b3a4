/*
 * Text helpers over MessageContent, which is either a plain string or a list of parts. Each helper
 * handles the string case first and otherwise walks the parts, reading only text parts.
 */
#include "wire/message_content.h"

#include "text/case.h"

namespace tarnwick::wire {

std::string message_content_text(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  std::string out;
  bool first = true;
  // A separator goes only between text parts: "a", an image, "b" gives "a\nb".
  for (const ContentPart& part : std::get<ContentParts>(content)) {
    const auto* text = std::get_if<TextPart>(&part);
    if (text == nullptr) continue;
    if (!first) out += '\n';
    first = false;
    out += text->text;
  }
  return out;
}

bool message_content_contains(const MessageContent& content, std::string_view needle) {
  if (needle.empty()) return true;
  if (const auto* text = std::get_if<std::string>(&content)) {
    return text->find(needle) != std::string::npos;
  }
  // Parts are searched in the joined text, so a needle can match across the "\n" between two
  // parts.
  return message_content_text(content).find(needle) != std::string::npos;
}

MessageContent lowercase_message_content(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return text::to_lower(*text);
  ContentParts parts;
  parts.reserve(std::get<ContentParts>(content).size());
  for (const ContentPart& part : std::get<ContentParts>(content)) {
    if (const auto* text = std::get_if<TextPart>(&part)) {
      parts.push_back(TextPart{text::to_lower(text->text)});
    } else {
      parts.push_back(part);
    }
  }
  return parts;
}

bool message_content_is_empty(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return text->empty();
  return std::get<ContentParts>(content).empty();
}

const ChatMessage* last_user_message(std::span<const ChatMessage> messages) {
  // Scans from the back, so the latest user message wins.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->role == Role::User) return &*it;
  return nullptr;
}

}  // namespace tarnwick::wire
