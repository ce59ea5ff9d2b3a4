#include "text/debug_form.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tarnwick::text {
namespace {

bool is_unprintable(UChar32 c) {
  // The plain space is in the space-separator category, so it is excepted here to print as itself;
  // other space separators are escaped.
  if (c == 0x20) return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

void append_unicode_escape(UChar32 c, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  int shift = 20;
  while (shift > 0 && ((c >> shift) & 0xf) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xf];
  out += '}';
}

}  // namespace

void append_debug_quoted(std::string_view utf8, std::string& out) {
  // This reserves only the input and the two quotes; escapes make the result grow beyond it.
  out.reserve(out.size() + utf8.size() + 2);
  out += '"';
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto n = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < n) {
    const std::uint8_t b = s[i];
    // Printable ASCII other than the two quoted characters is the common case.
    if (b >= 0x20 && b < 0x7f && b != '\\' && b != '"') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    const bool malformed = c < 0;
    // From here on a malformed sequence goes through the same checks as U+FFFD. When it is not
    // escaped, the replacement character's bytes are written instead of the ill-formed input
    // bytes.
    if (malformed) c = 0xfffd;
    switch (c) {
      case 0:
        out += "\\0";
        // This `continue` is on the while loop, and U8_NEXT has already moved i past the code
        // point.
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    // Grapheme-extending marks are escaped so that they do not combine with the quote or escape
    // written just before them.
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || is_unprintable(c)) {
      append_unicode_escape(c, out);
    } else if (malformed) {
      out += "\xef\xbf\xbd";
    } else {
      // U8_NEXT has moved i past the sequence, so start to i spans exactly its original bytes.
      out.append(utf8.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  out += '"';
}

std::string debug_quoted(std::string_view utf8) {
  std::string out;
  append_debug_quoted(utf8, out);
  return out;
}

}  // namespace tarnwick::text
