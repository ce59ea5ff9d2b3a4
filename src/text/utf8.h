// UTF-8 over ICU's macros: validation, decoding step by step, and lossy conversion. Ill-formed
// input is taken in maximal ill-formed subparts (the Unicode and WHATWG practice), each of which
// a lossy conversion replaces by one U+FFFD.
#pragma once

#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::text {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

struct Utf8Char {
  char32_t code_point = 0;  // U+FFFD when not valid
  std::size_t length = 1;   // bytes taken: the sequence, or its maximal ill-formed subpart
  bool valid = false;
};

// The character that starts at byte `pos` (< text.size()).
inline Utf8Char decode_utf8(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data() + pos);
  // No sequence is longer than four bytes, so a window of four keeps ICU's int32 length safe.
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - pos, 4));
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(s, i, n, c);
  if (c < 0) return {U'\uFFFD', static_cast<std::size_t>(i), false};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(i), true};
}

bool is_valid_utf8(std::string_view text);
// Each maximal ill-formed subpart becomes U+FFFD; well-formed text comes back unchanged.
std::string lossy_utf8(std::string_view text);
// The code points, U+FFFD for each maximal ill-formed subpart.
std::u32string utf8_code_points(std::string_view text);

}  // namespace tarnwick::text
