// Text a client controls, as a log argument: cut to a bounded length, so that one request
// cannot make a log line of megabytes.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string_view>

namespace tarnwick::log {

inline constexpr std::size_t kClipBytes = 256;

struct Clipped {
  std::string_view text;
  std::size_t limit;
};

// Formats as `text` when it has at most `limit` bytes; else as its first bytes (never half a
// UTF-8 sequence) followed by "…(N bytes)", N the whole length.
inline Clipped clip(std::string_view text, std::size_t limit = kClipBytes) { return {text, limit}; }

}  // namespace tarnwick::log

template <>
struct fmt::formatter<tarnwick::log::Clipped> : fmt::formatter<std::string_view> {
  auto format(const tarnwick::log::Clipped& clipped, fmt::format_context& ctx) const {
    const std::string_view text = clipped.text;
    if (text.size() <= clipped.limit) return fmt::formatter<std::string_view>::format(text, ctx);
    std::size_t cut = clipped.limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    return fmt::format_to(ctx.out(), "{}\u2026({} bytes)", text.substr(0, cut), text.size());
  }
};
