/*
 * Changes the case of UTF-8 text and trims Unicode white space from both ends. Text made only of
 * ASCII bytes is mapped with byte loops. Any other text goes through ICU: it is decoded to a
 * UTF-16 string, mapped with root-locale rules and encoded back to UTF-8. Trimming walks code
 * points inward from both ends and returns a view into the caller's text, so that text must
 * outlive the result.
 */
#include "text/case.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tarnwick::text {
namespace {

// Branch-free loops: the compiler turns them into vector code, and a message is long text.
bool is_ascii(std::string_view s) {
  // ORing every byte leaves the high bit set exactly when some byte is 0x80 or above. For "Ab\xc3"
  // seen ends at 0xc3 or more, so the text is not ASCII. Empty text leaves seen at 0 and counts as
  // ASCII.
  unsigned char seen = 0;
  for (unsigned char c : s) seen |= c;
  return seen < 0x80;
}

template <typename Map>
std::string map_case(std::string_view utf8, Map map) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  map(u);
  std::string out;
  // The input size is only a first guess: a mapping can lengthen the text ("ß" becomes "SS"), and
  // then the string grows.
  out.reserve(utf8.size());
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_lower(std::string_view utf8) {
  // ASCII needs no context rules; skip the UTF-16 round trip on the common path.
  if (is_ascii(utf8)) {
    std::string out(utf8);
    for (char& c : out)
      c = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
    return out;
  }
  // The root locale gives the language-neutral mapping, with no Turkish or Lithuanian special
  // cases.
  return map_case(utf8, [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}

std::string to_upper(std::string_view utf8) {
  if (is_ascii(utf8)) {
    std::string out(utf8);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    return out;
  }
  return map_case(utf8, [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

std::string_view trim_white_space(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto n = static_cast<int32_t>(utf8.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    // A malformed sequence sets c negative and stops the scan, so ill-formed bytes at an edge are
    // never trimmed.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    // U8_PREV never steps back before begin, so the back scan cannot reach into the part already
    // trimmed. For all-white-space text begin reaches n, this loop never runs, and the result is
    // empty.
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return utf8.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace tarnwick::text
