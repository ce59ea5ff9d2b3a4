// Message compression for the two remote routes: user messages become plain strings cut to a line
// limit (`text-compression.max-files-in-listing`). Pure and thread-safe; never fails.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "wire/chat_request.h"

namespace tarnwick::pipeline {

// Lines end at "\n" (a "\r" before it belongs to the break); a final "\n" opens no further line.
// More than N lines give "[Output truncated: L lines -> showing first N]\n" and the first N lines,
// each ended by "\n"; otherwise the text is returned unchanged.
std::string compress_text(const config::TextCompressionConfig& settings, std::string_view text);
// The same, reusing `text` when it stays unchanged.
std::string compress_text(const config::TextCompressionConfig& settings, std::string&& text);

// A new list of the same length and order: each user message's content becomes the compressed
// plain text of its content (image parts dropped), name and tool fields kept; other messages are
// copied unchanged.
std::vector<wire::ChatMessage> compress_messages(const config::TextCompressionConfig& settings,
                                                 std::span<const wire::ChatMessage> messages);
// The same, in place on a list the caller hands over.
std::vector<wire::ChatMessage> compress_messages(const config::TextCompressionConfig& settings,
                                                 std::vector<wire::ChatMessage>&& messages);

}  // namespace tarnwick::pipeline
