/*
 * Whole-string UTF-8 operations built on decode_utf8. Runs of ASCII are skipped byte by byte, and
 * decoding happens only at bytes of 0x80 or above.
 */
#include "text/utf8.h"

namespace tarnwick::text {
namespace {

// The first byte at or after `pos` that is not ASCII, or the end.
std::size_t skip_ascii(std::string_view text, std::size_t pos) {
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  // decode_utf8 always takes at least one byte, so pos always moves forward and the loop ends.
  for (std::size_t pos = skip_ascii(text, 0); pos < text.size(); pos = skip_ascii(text, pos)) {
    const Utf8Char c = decode_utf8(text, pos);
    if (!c.valid) return false;
    pos += c.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // bytes of `text` already in `out`
  for (std::size_t pos = skip_ascii(text, 0); pos < text.size(); pos = skip_ascii(text, pos)) {
    const Utf8Char c = decode_utf8(text, pos);
    if (!c.valid) {
      // Well-formed stretches are copied in bulk. Only at an ill-formed subpart is the pending
      // stretch flushed and U+FFFD added. For "a\xffb": at pos 1 it appends "a" and U+FFFD and
      // sets copied to 2; the final append adds "b".
      out.append(text.substr(copied, pos - copied));
      out.append(kReplacementCharacter);
      copied = pos + c.length;
    }
    pos += c.length;
  }
  out.append(text.substr(copied));
  return out;
}

std::u32string utf8_code_points(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound on the code points, since each one takes at least a byte.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8(text, pos);
    out.push_back(c.code_point);
    pos += c.length;
  }
  return out;
}

}  // namespace tarnwick::text
