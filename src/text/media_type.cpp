/*
 * Reads HTTP content-type text in two ways. A strict check validates the whole grammar and returns
 * the type and subtype. A loose scan returns the value of one named parameter. Both return
 * string_views into the caller's text, which must outlive them.
 */
#include "text/media_type.h"

#include "text/ascii.h"

namespace tarnwick::text {
namespace {

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Anything else ends a token, including "/", ";", "=", quotes, spaces and every byte of 0x80 or
  // above.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<MediaType> parse_media_type(std::string_view text) {
  std::size_t i = 0;
  // Takes the longest run of token characters starting at i. When there is none it returns an
  // empty view and leaves i unchanged.
  auto token = [&]() {
    const std::size_t start = i;
    while (i < text.size() && is_token_char(text[i])) ++i;
    return text.substr(start, i - start);
  };
  auto skip_space = [&]() {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  MediaType media;
  media.type = token();
  // No white space is allowed before the type or around "/", so " text/plain" and "text /plain"
  // both fail.
  if (media.type.empty() || i >= text.size() || text[i] != '/') return std::nullopt;
  ++i;
  media.subtype = token();
  if (media.subtype.empty()) return std::nullopt;
  for (;;) {
    skip_space();
    // Trailing spaces are accepted ("text/plain  "), but a trailing ";" fails further on, because
    // an empty parameter name is rejected.
    if (i == text.size()) return media;
    if (text[i] != ';') return std::nullopt;
    ++i;
    skip_space();
    // The parameter name is checked only for its form and then dropped. No white space is allowed
    // around "=".
    if (token().empty() || i >= text.size() || text[i] != '=') return std::nullopt;
    ++i;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        // A backslash skips the character after it, so an escaped quote does not end the string. A
        // backslash as the last byte moves i past the end, and the check after the loop rejects
        // that.
        if (text[i] == '\\') ++i;
        ++i;
      }
      if (i >= text.size()) return std::nullopt;
      ++i;
    } else if (token().empty()) {
      return std::nullopt;
    }
  }
}

std::optional<std::string_view> media_type_parameter(std::string_view content_type,
                                                     std::string_view name) {
  // Everything before the first ";" is skipped unread.
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    content_type.remove_prefix(at + 1);
    // For the last parameter end is npos, so substr takes the rest, and the loop then stops.
    const std::size_t end = content_type.find(';');
    const std::string_view parameter = trim_ows(content_type.substr(0, end));
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos &&
        ascii_iequals(trim_ows(parameter.substr(0, equals)), name)) {
      std::string_view value = trim_ows(parameter.substr(equals + 1));
      // Quotes are removed only as a matching pair, and backslash escapes inside are left as
      // written: charset="utf-8" gives utf-8.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return value;
    }
    // end counts from the current start of content_type, which matches the remove_prefix(at + 1)
    // of the next round.
    at = end;
  }
  return std::nullopt;
}

}  // namespace tarnwick::text
