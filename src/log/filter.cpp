/*
 * Parses a comma-separated filter such as "info,tarnwick::llm=debug" into level directives per
 * target and answers whether an event of a given level and target is enabled. Each piece goes
 * through parse_directive. Span directives only raise max_level_. Target directives are kept in
 * statics_, with duplicates merged and the longest target first, so enabled can stop at the first
 * matching prefix.
 */
#include "log/filter.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace tarnwick::log {
namespace {

// Only a is folded to lower case; b must already be lower case, as the names in the level table
// are.
bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool is_ascii_word(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A directive starts with a letter or digit (any script), "_", ":", "-" or "[".
bool starts_directive(std::string_view text) noexcept {
  const char first = text.front();
  if (is_ascii_word(first) || first == ':' || first == '-' || first == '[') return true;
  if (static_cast<unsigned char>(first) < 0x80) return false;
  int32_t i = 0;
  UChar32 c = 0;
  // A non-ASCII first byte is decoded as one UTF-8 character from at most four bytes; a malformed
  // sequence gives a negative c and rejects the directive.
  U8_NEXT(text.data(), i, static_cast<int32_t>(std::min<std::size_t>(text.size(), 4)), c);
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A field selector is a name, optionally "=" and a value; the name is a word character followed
// by word characters and dots.
bool is_field_selector(std::string_view field) noexcept {
  const std::size_t equals = field.find('=');
  const std::string_view name = field.substr(0, equals);
  if (name.empty() || !is_ascii_word(name.front())) return false;
  for (char c : name)
    if (!is_ascii_word(c) && c != '.') return false;
  // "a.b=1" and "name" pass; "=x" fails for its empty name, and "a=" fails because a "=" must be
  // followed by a value.
  return equals == std::string_view::npos || equals + 1 < field.size();
}

struct Parsed {
  std::optional<std::string> target;
  LevelFilter level = LevelFilter::Trace;
  bool in_span = false;  // selects only events inside spans
};

std::optional<Parsed> parse_directive(std::string_view text) {
  Parsed parsed;
  // A piece that is a level on its own, such as "warn" or "3", sets a level with no target.
  if (auto level = parse_level_filter(text)) {
    parsed.level = *level;
    return parsed;
  }
  if (!starts_directive(text)) return std::nullopt;

  // The target runs up to the first "[" or "=", whichever comes first; when neither is present the
  // whole piece is the target, and a piece that starts with "[" has no target.
  const std::size_t target_end = std::min(text.find('['), text.find('='));
  if (target_end > 0) parsed.target = std::string(text.substr(0, target_end));
  std::string_view rest = target_end == std::string_view::npos ? "" : text.substr(target_end);

  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view span = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    const std::size_t brace = span.find('{');
    const std::string_view name = span.substr(0, brace);
    std::string_view fields;
    if (brace != std::string_view::npos) {
      const std::size_t brace_end = span.find('}', brace);
      // The closing brace must be the last character of the span, so "[s{a}x]" is rejected.
      if (brace_end == std::string_view::npos || brace_end + 1 != span.size()) return std::nullopt;
      fields = span.substr(brace + 1, brace_end - brace - 1);
      if (!fields.empty() && !is_field_selector(fields)) return std::nullopt;
    }
    // "[]" and "[{}]" select nothing and leave a plain target directive.
    parsed.in_span = !name.empty() || !fields.empty();
  }

  if (rest.empty()) return parsed;
  if (rest.front() != '=') return std::nullopt;
  const std::string_view level_text = rest.substr(1);
  // "tarnwick=" with nothing after the "=" keeps the default Trace level, just as a bare target
  // does.
  if (level_text.empty()) return parsed;
  auto level = parse_level_filter(level_text);
  if (!level) return std::nullopt;
  parsed.level = *level;
  return parsed;
}

}  // namespace

std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept {
  // A single digit from 0 to 5 is cast straight to LevelFilter, so each digit follows the enum's
  // numeric order.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5')
    return static_cast<LevelFilter>(text[0] - '0');
  static constexpr struct {
    std::string_view name;
    LevelFilter level;
  } kNames[] = {{"off", LevelFilter::Off},     {"error", LevelFilter::Error},
                {"warn", LevelFilter::Warn},   {"info", LevelFilter::Info},
                {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace}};
  for (const auto& entry : kNames)
    if (equals_ascii_ignoring_case(text, entry.name)) return entry.level;
  return std::nullopt;
}

std::expected<Filter, FilterParseError> Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  // The <= lets the empty piece after a trailing comma be reached and skipped; empty pieces
  // anywhere, and the empty text, add nothing.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = text.substr(start, comma - start);
    start = comma + 1;
    if (piece.empty()) continue;

    std::optional<Parsed> directive = parse_directive(piece);
    // The first bad piece fails the whole text, and the error holds that piece.
    if (!directive) return std::unexpected(FilterParseError{std::string(piece)});
    // Span directives still raise max_level_, although they are not kept for enabled.
    filter.max_level_ = std::max(filter.max_level_, directive->level);
    if (directive->in_span) continue;
    // A later directive for the same target replaces the earlier one.
    auto same = std::find_if(filter.statics_.begin(), filter.statics_.end(),
                             [&](const Directive& d) { return d.target == directive->target; });
    if (same != filter.statics_.end())
      same->level = directive->level;
    else
      filter.statics_.push_back({std::move(directive->target), directive->level});
  }
  // The sort key is the target's length plus one, or zero with no target, so "tarnwick::llm" comes
  // before "tarnwick" and an untargeted directive comes last; the stable sort keeps equal lengths
  // in their parsed order.
  std::stable_sort(filter.statics_.begin(), filter.statics_.end(),
                   [](const Directive& a, const Directive& b) {
                     const std::size_t la = a.target ? a.target->size() + 1 : 0;
                     const std::size_t lb = b.target ? b.target->size() + 1 : 0;
                     return la > lb;
                   });
  for (const Directive& d : filter.statics_)
    filter.statics_max_ = std::max(filter.statics_max_, d.level);
  return filter;
}

Filter Filter::parse_or_info(std::string_view text) {
  if (auto filter = parse(text)) return *std::move(filter);
  // "info" is a plain level name and always parses, so this dereference holds a value.
  return *parse("info");
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  // statics_max_ turns away a level above every target directive before the scan starts.
  if (!allows(statics_max_, level)) return false;
  for (const Directive& d : statics_)
    if (!d.target || target.starts_with(*d.target)) return allows(d.level, level);
  // An event that no directive matches is disabled, and so is every event when there are no
  // directives.
  return false;
}

}  // namespace tarnwick::log
