#include "pipeline/compression.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "wire/message_content.h"

namespace tarnwick::pipeline {
namespace {

// The line feeds of `text`, 16 bytes at a time: every user message of a forwarded request is
// counted, and prose has few of them.
std::size_t count_line_feeds(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  while (i + 16 <= text.size()) {
    // Up to 255 blocks add their matches byte-wise (a match is -1) before the bytes are summed.
    __m128i matches = _mm_setzero_si128();
    for (int blocks = 0; blocks < 255 && i + 16 <= text.size(); ++blocks, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      matches = _mm_sub_epi8(matches, _mm_cmpeq_epi8(v, lf));
    }
    const __m128i sums = _mm_sad_epu8(matches, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  return count + static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(i),
                                                     text.end(), '\n'));
}

std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  const std::size_t breaks = count_line_feeds(text);
  return text.back() == '\n' ? breaks : breaks + 1;
}

// Only called when the text has more lines than the limit, so every kept line ends in "\n".
std::string truncate_lines(std::string_view text, std::size_t lines, std::uint64_t limit) {
  std::string out = fmt::format("[Output truncated: {} lines -> showing first {}]\n", lines, limit);
  std::size_t pos = 0;
  for (std::uint64_t kept = 0; kept < limit; ++kept) {
    const std::size_t end = text.find('\n', pos);
    std::size_t line_end = end;
    if (line_end > pos && text[line_end - 1] == '\r') --line_end;
    out.append(text, pos, line_end - pos);
    out.push_back('\n');
    pos = end + 1;
  }
  return out;
}

void compress_user_content(const config::TextCompressionConfig& settings,
                           wire::MessageContent& content) {
  if (auto* text = std::get_if<std::string>(&content)) {
    *text = compress_text(settings, std::move(*text));
  } else {
    content = compress_text(settings, wire::message_content_text(content));
  }
}

}  // namespace

std::string compress_text(const config::TextCompressionConfig& settings, std::string_view text) {
  const std::size_t lines = count_lines(text);
  if (lines <= settings.max_files_in_listing) return std::string(text);
  return truncate_lines(text, lines, settings.max_files_in_listing);
}

std::string compress_text(const config::TextCompressionConfig& settings, std::string&& text) {
  const std::size_t lines = count_lines(text);
  if (lines <= settings.max_files_in_listing) return std::move(text);
  return truncate_lines(text, lines, settings.max_files_in_listing);
}

std::vector<wire::ChatMessage> compress_messages(const config::TextCompressionConfig& settings,
                                                 std::span<const wire::ChatMessage> messages) {
  std::vector<wire::ChatMessage> out;
  out.reserve(messages.size());
  for (const auto& message : messages) {
    if (message.role != wire::Role::User) {
      out.push_back(message);
      continue;
    }
    wire::ChatMessage& copy = out.emplace_back();
    copy.role = wire::Role::User;
    if (const auto* text = std::get_if<std::string>(&message.content)) {
      copy.content = compress_text(settings, std::string_view(*text));
    } else {
      copy.content = compress_text(settings, wire::message_content_text(message.content));
    }
    copy.name = message.name;
    copy.tool_call_id = message.tool_call_id;
    copy.tool_calls = message.tool_calls;
  }
  return out;
}

std::vector<wire::ChatMessage> compress_messages(const config::TextCompressionConfig& settings,
                                                 std::vector<wire::ChatMessage>&& messages) {
  for (auto& message : messages)
    if (message.role == wire::Role::User) compress_user_content(settings, message.content);
  return std::move(messages);
}

}  // namespace tarnwick::pipeline
