/*
 * Reads JSON from a byte range through JsonReader's cursor, into typed fields (read_bool,
 * read_f32, read_unsigned), into a JsonValue tree, or past a value that is skipped unread. Every
 * reader first peeks past white space and dispatches on the first byte. On a fault, syntax() or
 * data_at() stores the message, byte offset, class and current path in failure_, and the reader
 * returns false. take_error later turns that offset into a line and column. Arrays, objects, paths
 * and skips grow on stacks taken from a per-thread Scratch, which the destructor trims and marks
 * free again.
 */
#include "wire/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "text/float_text.h"
#include "text/utf8.h"

// The ten digits as case labels.
#define TW_DIGIT_CASES \
  case '0':            \
  case '1':            \
  case '2':            \
  case '3':            \
  case '4':            \
  case '5':            \
  case '6':            \
  case '7':            \
  case '8':            \
  case '9'

namespace tarnwick::wire::detail {
namespace {

// Length of the well-formed UTF-8 sequence whose lead byte (>= 0x80) is at p, or 0 when it is
// malformed.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  // The view ends at `end`, so decoding never reads past the input.
  const text::Utf8Char c = text::decode_utf8(
      std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)), 0);
  return c.valid ? c.length : 0;
}

// Bytes that a plain run of string text cannot contain: the quotation mark, the backslash and the
// controls below 0x20. Bytes >= 0x80 pass.
inline bool ends_run(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The first quotation mark, backslash or control character from p on, or end. With kValidate the
// UTF-8 of the bytes passed over is checked and `bad` set when it is malformed; the caller reports
// that only at the closing quotation mark, after every other fault of the string.
template <bool kValidate>
inline const char* scan_string(const char* p, const char* end, bool& bad) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i low = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // max(v, 0x1F) equals 0x1F exactly when a byte is 0x00 to 0x1F, so the third compare finds the
    // control characters with unsigned bytes.
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(v, low), low));
    // Bit i is set when byte i of the block is special.
    const auto special = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if constexpr (kValidate) {
      // The usual block: plain ASCII text, nothing to stop at or to check.
      if ((special | static_cast<unsigned>(_mm_movemask_epi8(v))) == 0) {
        p += 16;
        continue;
      }
    }
    // Index of the first special byte, or 16 when the block has none. Example: a quotation mark at
    // byte 5 gives 5.
    const unsigned stop = special != 0 ? static_cast<unsigned>(__builtin_ctz(special)) : 16;
    if constexpr (kValidate) {
      // Bytes >= 0x80 before the stop: check each sequence they start. A sequence cannot run
      // over a special byte (none is a continuation byte), only over the end of the block.
      unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v)) & ((1u << stop) - 1);
      // advance is where the next block starts when this one holds no special byte. A sequence
      // that crosses the block end pushes it further.
      unsigned advance = stop;
      while (high != 0) {
        const auto at = static_cast<unsigned>(__builtin_ctz(high));
        std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p) + at,
                                      reinterpret_cast<const unsigned char*>(end));
        if (n == 0) {
          bad = true;
          // A malformed lead byte counts as one byte, so the scan goes on and can still meet the
          // string's other faults.
          n = 1;
        }
        // Example: a 3-byte sequence led at byte 14 ends at 17, so advance becomes 17. The next
        // block then starts after its continuation bytes and never takes them for lead bytes.
        const unsigned next = at + static_cast<unsigned>(n);
        if (next >= advance) {
          advance = std::max(advance, next);
          break;
        }
        // Drops the bits of this sequence's continuation bytes, which also have the high bit set,
        // so only the next lead byte is checked. Example: a 2-byte sequence at byte 3 clears bits
        // 0 to 4.
        high &= ~((1u << next) - 1);
      }
      if (special != 0) return p + stop;
      p += advance;
    } else {
      if (special != 0) return p + stop;
      // Without validation, bytes >= 0x80 are plain text and the whole block is passed over.
      p += 16;
    }
  }
#endif
  // Runs when fewer than 16 bytes are left or SSE2 is absent: byte by byte, with the same stops
  // and checks.
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (ends_run(c)) return p;
    if (kValidate && c >= 0x80) {
      std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                                    reinterpret_cast<const unsigned char*>(end));
      if (n == 0) {
        bad = true;
        n = 1;
      }
      // Skips the whole sequence. A malformed one advances a single byte.
      p += n;
      continue;
    }
    ++p;
  }
  return p;
}

// Gives -1 for any byte that is not a hex digit, which decode_hex reports as an invalid escape.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the UTF-8 form of a code point below U+110000 (no surrogate); gives its length.
inline std::size_t encode_utf8(std::uint32_t cp, char* buf) {
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    return 1;
  }
  // Example: U+00E9 gives 0xC3 0xA9.
  if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  buf[0] = static_cast<char>(0xF0 | (cp >> 18));
  buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Resolves the escapes of a key already read once (so known to be well-formed).
std::string decode_read_key(const char* raw, std::size_t len) {
  // `raw` starts after the opening quotation mark and the key ended at raw[len], so len + 1 takes
  // in the closing mark that parse_string needs. The result needs no check. If the thread's kept
  // Scratch is busy, acquire_scratch gives this reader its own.
  JsonReader again(std::string_view(raw, len + 1), false);
  std::string out;
  (void)again.parse_string(out);
  return out;
}

// Byte order of keys; most keys differ in their first byte.
inline bool key_less(const std::string& a, const std::string& b) {
  // Both branches compare bytes as unsigned, as std::string's operator< does, so this quick check
  // agrees with the sort in move_sorted.
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// Moves members [first, last) into `object` sorted by key; of equal keys the one read last.
// Sorting goes through an index so that every member is moved once.
template <class It>
void move_sorted(It first, It last, std::vector<std::uint32_t>& order, JsonObject& object) {
  const auto n = static_cast<std::size_t>(last - first);
  bool sorted = true;
  // Strictly ascending keys need no sort. Equal neighbours fail the check and take the index way,
  // which drops duplicates.
  for (std::size_t i = 1; i < n && sorted; ++i)
    sorted = key_less(first[i - 1].first, first[i].first);
  if (sorted) {
    object.assign(std::make_move_iterator(first), std::make_move_iterator(last));
    return;
  }
  order.resize(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  const auto by_key = [&](std::uint32_t x, std::uint32_t y) {
    return first[x].first < first[y].first;
  };
  // Short lists use an insertion sort. Both ways are stable, so equal keys stay in read order and
  // the last one read ends each run.
  if (n <= 24) {
    for (std::size_t i = 1; i < n; ++i) {
      const std::uint32_t m = order[i];
      std::size_t j = i;
      for (; j != 0 && by_key(m, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = m;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), by_key);
  }
  object.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Of a run of equal keys, only the last is kept. Example: keys b, a, b at 0, 1, 2 sort to 1,
    // 0, 2; entry 0 is skipped, which leaves a and the second b.
    if (i + 1 < n && first[order[i + 1]].first == first[order[i]].first) continue;
    object.push_back(std::move(first[order[i]]));
  }
}

}  // namespace

// syntax() copies this text into the failure's message.
std::string_view syntax_text(Syntax code) {
  switch (code) {
    case Syntax::EofList:
      return "EOF while parsing a list";
    case Syntax::EofObject:
      return "EOF while parsing an object";
    case Syntax::EofString:
      return "EOF while parsing a string";
    case Syntax::EofValue:
      return "EOF while parsing a value";
    case Syntax::ExpectedColon:
      return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Syntax::ExpectedIdent:
      return "expected ident";
    case Syntax::ExpectedValue:
      return "expected value";
    case Syntax::InvalidEscape:
      return "invalid escape";
    case Syntax::InvalidNumber:
      return "invalid number";
    case Syntax::NumberOutOfRange:
      return "number out of range";
    case Syntax::InvalidCodePoint:
      return "invalid unicode code point";
    case Syntax::ControlCharacter:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString:
      return "key must be a string";
    case Syntax::LoneLeadingSurrogate:
      return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma:
      return "trailing comma";
    case Syntax::TrailingCharacters:
      return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Syntax::RecursionLimit:
      return "recursion limit exceeded";
  }
  // Reached only for a value outside the enumerators.
  return "expected value";
}

// Example: U64 5 gives "integer `5`". A double is written by append_shortest in its JSON layout.
std::string number_found_text(const Number& n) {
  switch (n.kind) {
    case Number::U64:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::I64:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::F64:
      break;
  }
  std::string out = "floating point `";
  text::append_shortest(n.f, text::FloatLayout::Json, out);
  out += '`';
  return out;
}

std::string quoted_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      if (c >= 0x10) out += kHex[c >> 4];
      out += kHex[c & 0xF];
      out += '}';
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls (U+0080 to U+009F).
      static constexpr char kHex[] = "0123456789abcdef";
      const unsigned char cp = static_cast<unsigned char>(text[i + 1]);
      out += "\\u{";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
      out += '}';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

namespace {

// Beyond these the room of a stack is given back when a reading ends: one huge document must not
// keep its stacks' room for the thread's life.
constexpr std::size_t kKeptEntries = 4096;

template <class T>
void clear_kept(std::vector<T>& stack) {
  // Swapping with an empty vector gives the room back; clear() alone would keep it.
  if (stack.capacity() > kKeptEntries)
    std::vector<T>().swap(stack);
  else
    stack.clear();
}

}  // namespace

JsonReader::Scratch& JsonReader::acquire_scratch(std::unique_ptr<Scratch>& own) {
  // One Scratch per thread is reused across readings. When a reader on this thread already holds
  // it, a new one is allocated and owned through `own`, so it lives as long as that reader.
  thread_local Scratch kept;
  Scratch& scratch = kept.busy ? *(own = std::make_unique<Scratch>()) : kept;
  // Stays busy until the destructor frees it.
  scratch.busy = true;
  return scratch;
}

JsonReader::~JsonReader() {
  // The stacks go back empty, and oversized ones give up their room, before the Scratch is marked
  // free for the next reader on this thread.
  clear_kept(path_);
  clear_kept(skip_frames_);
  clear_kept(value_stack_);
  clear_kept(member_stack_);
  clear_kept(member_order_);
  scratch_.busy = false;
}

JsonError JsonReader::take_error() {
  JsonError error;
  error.message = std::move(failure_.message);
  error.kind = failure_.kind;
  error.path = std::move(failure_.path);
  // With kUnplaced, the cursor's current index is the place. The place is clamped to the input's
  // length.
  const std::size_t at =
      std::min<std::size_t>(failure_.offset == kUnplaced ? index() : failure_.offset,
                            static_cast<std::size_t>(end_ - begin_));
  const std::string_view before(begin_, at);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  error.line = 1 + static_cast<std::size_t>(std::count(begin_, begin_ + line_start, '\n'));
  error.column = at - line_start;
  return error;
}

// Both fault setters overwrite failure_ and return false, so callers can write `return
// syntax(...)`. The path is taken now, while path_ still names the failing value.
bool JsonReader::syntax(Syntax code, std::size_t at) {
  failure_.message.assign(syntax_text(code));
  failure_.offset = at;
  failure_.kind = JsonErrorClass::Syntax;
  failure_.path = path_text();
  return false;
}

bool JsonReader::data_at(std::string message, std::size_t at) {
  failure_.message = std::move(message);
  failure_.offset = at;
  failure_.kind = JsonErrorClass::Data;
  failure_.path = path_text();
  return false;
}

// Moves the recorded place past any following white space and one closing `}`, if present.
void JsonReader::settle_after_map() {
  if (peek_ws() == '}') ++p_;
  failure_.offset = index();
}

// Does the same for a list: past a closing `]`, or past a comma and the white space after it.
void JsonReader::settle_after_seq() {
  const int c = peek_ws();
  if (c == ']') {
    ++p_;
  } else if (c == ',') {
    ++p_;
    peek_ws();
  }
  failure_.offset = index();
}

std::optional<std::string> JsonReader::path_text() const {
  // There is no path when tracking is off or at the outermost value. Example: key messages, index
  // 0 and key role give "messages[0].role". An index never takes a dot; a key takes one unless it
  // comes first.
  if (!track_path_ || path_.empty()) return std::nullopt;
  std::string out;
  bool first = true;
  for (const Segment& s : path_) {
    if (s.kind == Segment::Index) {
      out += '[';
      out += std::to_string(s.size_or_index);
      out += ']';
    } else {
      if (!first) out += '.';
      if (s.kind == Segment::EscapedKey) {
        // An escaped key's segment keeps only its raw bytes, so its escapes are resolved here.
        out += decode_read_key(s.text, s.size_or_index);
      } else {
        out.append(s.text, s.size_or_index);
      }
    }
    first = false;
  }
  return out;
}

// Reads the offending scalar whole to name it in the message, so a syntax fault inside it wins.
// Arrays and objects are named without being read. Example: "invalid type: string "x", expected a
// boolean".
bool JsonReader::invalid_type(std::string_view expected) {
  const int c = p_ == end_ ? 0 : static_cast<unsigned char>(*p_);
  std::string found;
  switch (c) {
    case 'n':
      ++p_;
      if (!parse_ident("ull", 3)) return false;
      found = "null";
      break;
    case 't':
      ++p_;
      if (!parse_ident("rue", 3)) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++p_;
      if (!parse_ident("alse", 4)) return false;
      found = "boolean `false`";
      break;
    case '-':
    TW_DIGIT_CASES : {
      const bool positive = c != '-';
      if (!positive) ++p_;
      Number n;
      if (!parse_number(positive, n)) return false;
      found = number_found_text(n);
      break;
    }
    case '"': {
      ++p_;
      std::string s;
      if (!parse_string(s)) return false;
      found = "string " + quoted_debug(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      return syntax(Syntax::ExpectedValue, peek_index());
  }
  // Placed after the scalar, or at the bracket for an array or object.
  return data_at("invalid type: " + found + ", expected " + std::string(expected), index());
}

// `first` stays true until an element has begun, and a comma is taken only after one. Examples: [1
// 2] gives ExpectedListCommaOrEnd, [1,] gives TrailingComma, and a comma at the end of input gives
// EofValue. A leading comma is left to the value reader, which reports ExpectedValue.
bool JsonReader::seq_next(bool& first, bool& more) {
  int c = peek_ws();
  if (c == ']') {
    more = false;
    return true;
  }
  if (c == ',' && !first) {
    ++p_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return syntax(Syntax::ExpectedListCommaOrEnd, peek_index());
    first = false;
  } else {
    return syntax(Syntax::EofList, peek_index());
  }
  if (c == ']') return syntax(Syntax::TrailingComma, peek_index());
  if (c < 0) return syntax(Syntax::EofValue, peek_index());
  more = true;
  return true;
}

// Works as seq_next does, then reads the key when a quotation mark follows. {"a":1,} gives
// TrailingComma and {1:2} gives KeyMustBeAString.
bool JsonReader::map_next(bool& first, bool& more, Key& key) {
  int c = peek_ws();
  if (c == '}') {
    more = false;
    return true;
  }
  if (c == ',' && !first) {
    ++p_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return syntax(Syntax::ExpectedObjectCommaOrEnd, peek_index());
    first = false;
  } else {
    return syntax(Syntax::EofObject, peek_index());
  }
  if (c == '"') {
    more = true;
    ++p_;
    return parse_key(key);
  }
  if (c == '}') return syntax(Syntax::TrailingComma, peek_index());
  if (c < 0) return syntax(Syntax::EofValue, peek_index());
  return syntax(Syntax::KeyMustBeAString, peek_index());
}

bool JsonReader::colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++p_;
    return true;
  }
  // End of input here is reported as an unfinished object.
  if (c < 0) return syntax(Syntax::EofObject, peek_index());
  return syntax(Syntax::ExpectedColon, peek_index());
}

bool JsonReader::end_seq() {
  const int c = peek_ws();
  if (c == ']') {
    ++p_;
    return true;
  }
  // A comma before `]` is a trailing comma. Anything else after the list counts as trailing
  // characters.
  if (c == ',') {
    ++p_;
    if (peek_ws() == ']') return syntax(Syntax::TrailingComma, peek_index());
    return syntax(Syntax::TrailingCharacters, peek_index());
  }
  if (c < 0) return syntax(Syntax::EofList, peek_index());
  return syntax(Syntax::TrailingCharacters, peek_index());
}

bool JsonReader::end_map() {
  const int c = peek_ws();
  if (c == '}') {
    ++p_;
    return true;
  }
  if (c == ',') return syntax(Syntax::TrailingComma, peek_index());
  if (c < 0) return syntax(Syntax::EofObject, peek_index());
  return syntax(Syntax::TrailingCharacters, peek_index());
}

// Only white space may follow the value.
bool JsonReader::end() {
  if (peek_ws() >= 0) return syntax(Syntax::TrailingCharacters, peek_index());
  return true;
}

// Matches the rest of a literal. p_ has already moved, so a fault is placed after the first wrong
// byte. Example: `nux` fails just after the x.
bool JsonReader::parse_ident(const char* rest, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p_ == end_) return syntax(Syntax::EofValue, index());
    if (*p_++ != rest[i]) return syntax(Syntax::ExpectedIdent, index());
  }
  return true;
}

// Called with p_ after the opening quotation mark; appends the decoded text to `out` without
// clearing it. Malformed UTF-8 is reported as InvalidCodePoint only at the closing mark, so an
// escape or control fault later in the string wins.
bool JsonReader::parse_string(std::string& out) {
  bool bad = false;
  const char* start = p_;
  const char* q = scan_string<true>(p_, end_, bad);
  // With no escape, the raw span is the text and is appended in one copy.
  if (q != end_ && *q == '"') {
    out.append(start, static_cast<std::size_t>(q - start));
    p_ = q + 1;
    if (bad) return syntax(Syntax::InvalidCodePoint, index());
    return true;
  }
  // Escapes: decode through a raw cursor. The decoded text is never longer than the raw text
  // read so far (plus one escape), which bounds every growth; 16 bytes of slack let short runs
  // be copied as one block.
  std::size_t w = out.size();
  // Nor longer than the raw text up to the closing quote (the first one after an even run of
  // backslashes): room for that at once spares a regrowth per doubling of a long text.
  for (const char* close = q; close != end_;) {
    // The closing mark is the first one with an even run of backslashes before it. Example: in the
    // raw text a, backslash, quotation mark, b, quotation mark, the first mark has one backslash
    // before it and is skipped; the second mark closes the string.
    close =
        static_cast<const char*>(std::memchr(close, '"', static_cast<std::size_t>(end_ - close)));
    if (close == nullptr) break;
    const char* run = close;
    while (run != q && run[-1] == '\\') --run;
    if ((close - run) % 2 == 0) {
      out.reserve(w + static_cast<std::size_t>(close - start) + 16 + 64);
      break;
    }
    ++close;
  }
  // ensure makes out's size, not only its capacity, reach w + n, leaving the new bytes unset.
  // Writes go through out.data(), and the final resize(w) trims the excess. Each growth at least
  // doubles the size.
  const auto ensure = [&](std::size_t n) {
    if (out.size() < w + n) {
      const std::size_t room =
          out.capacity() >= w + n ? out.capacity() : std::max(out.size() * 2, w + n + 64);
      out.resize_and_overwrite(room, [](char*, std::size_t m) { return m; });
    }
  };
  // On a fault, out is cut back to w, the end of the text decoded so far.
  const auto fail = [&](Syntax code) {
    out.resize(w);
    return syntax(code, index());
  };
  for (;;) {
    // With no closing mark the fault is EofString, placed at the end.
    if (q == end_) {
      p_ = end_;
      return fail(Syntax::EofString);
    }
    const auto run = static_cast<std::size_t>(q - start);
    // Makes room for the run, a 16-byte store and the up to 4 bytes of one escape.
    ensure(run + 16);
#if defined(__SSE2__)
    // A run of at most 16 bytes is copied as one 16-byte block when 16 bytes can be read from
    // start. Bytes past the run land in the slack, where they are overwritten or trimmed.
    if (run <= 16 && end_ - start >= 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + w),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(start)));
    } else {
      std::memcpy(out.data() + w, start, run);
    }
#else
    std::memcpy(out.data() + w, start, run);
#endif
    w += run;
    p_ = q + 1;
    // q stops on a quotation mark, a backslash or a control character; a control character is a
    // fault.
    const char c = *q;
    if (c == '"') {
      out.resize(w);
      if (bad) return syntax(Syntax::InvalidCodePoint, index());
      return true;
    }
    if (c != '\\') return fail(Syntax::ControlCharacter);
    if (p_ == end_) return fail(Syntax::EofString);
    char* o = out.data() + w;
    switch (*p_++) {
      case '"':
        *o = '"';
        break;
      case '\\':
        *o = '\\';
        break;
      case '/':
        *o = '/';
        break;
      case 'b':
        *o = '\b';
        break;
      case 'f':
        *o = '\f';
        break;
      case 'n':
        *o = '\n';
        break;
      case 'r':
        *o = '\r';
        break;
      case 't':
        *o = '\t';
        break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!decode_unicode_escape(cp)) {
          out.resize(w);
          return false;
        }
        // encode_utf8 writes 1 to 4 bytes at o; the ++w below counts the first.
        w += encode_utf8(cp, o) - 1;
        break;
      }
      default:
        return fail(Syntax::InvalidEscape);
    }
    ++w;
    start = p_;
    // Scanning goes on after the escape; `bad` keeps any UTF-8 fault found so far.
    q = scan_string<true>(p_, end_, bad);
  }
}

bool JsonReader::parse_key(Key& key) {
  bool bad = false;
  const char* raw = p_;
  const char* q = scan_string<true>(p_, end_, bad);
  if (q != end_ && *q == '"') {
    p_ = q + 1;
    if (bad) return syntax(Syntax::InvalidCodePoint, index());
    const auto len = static_cast<std::size_t>(q - raw);
    key = {std::string_view(raw, len), raw, len, false};
    return true;
  }
  key_scratch_.clear();
  if (!parse_string(key_scratch_)) return false;
  // p_ - 1 - raw leaves out the closing quotation mark.
  key = {key_scratch_, raw, static_cast<std::size_t>(p_ - 1 - raw), true};
  return true;
}

bool JsonReader::decode_hex(std::uint32_t& out) {
  // Fewer than four bytes left means an unfinished string, placed at the end.
  if (end_ - p_ < 4) {
    p_ = end_;
    return syntax(Syntax::EofString, index());
  }
  std::uint32_t n = 0;
  // Example: 00e9 gives 0xE9. Letters of either case are taken.
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(*p_++);
    if (v < 0) return syntax(Syntax::InvalidEscape, index());
    n = (n << 4) | static_cast<std::uint32_t>(v);
  }
  out = n;
  return true;
}

bool JsonReader::decode_unicode_escape(std::uint32_t& cp) {
  std::uint32_t n = 0;
  if (!decode_hex(n)) return false;
  // A trailing surrogate on its own is refused. Any value outside D800 to DFFF is the code point
  // itself.
  if (n >= 0xDC00 && n <= 0xDFFF) return syntax(Syntax::LoneLeadingSurrogate, index());
  if (n < 0xD800 || n > 0xDBFF) {
    cp = n;
    return true;
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  if (p_ == end_) return syntax(Syntax::EofString, index());
  if (*p_++ != '\\') return syntax(Syntax::UnexpectedEndOfHexEscape, index());
  if (p_ == end_) return syntax(Syntax::EofString, index());
  if (*p_++ != 'u') return syntax(Syntax::UnexpectedEndOfHexEscape, index());
  std::uint32_t n2 = 0;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return syntax(Syntax::LoneLeadingSurrogate, index());
  // Example: D83D then DE00 gives ((0x3D << 10) | 0x200) + 0x10000 = 0x1F600.
  cp = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  return true;
}

bool JsonReader::ignore_str() {
  bool bad = false;
  for (;;) {
    const char* q = scan_string<false>(p_, end_, bad);
    if (q == end_) {
      p_ = end_;
      return syntax(Syntax::EofString, index());
    }
    p_ = q;
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c != '\\') return syntax(Syntax::ControlCharacter, index());
    ++p_;
    if (p_ == end_) return syntax(Syntax::EofString, index());
    switch (*p_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        std::uint32_t n = 0;
        if (!decode_hex(n)) return false;
        break;
      }
      default:
        return syntax(Syntax::InvalidEscape, index());
    }
  }
}

// Called with p_ on the first digit, past any minus sign, which `start` takes back in. Integers
// without a fraction or exponent that fit u64 stay exact; every other number is parsed whole as a
// double.
bool JsonReader::parse_number(bool positive, Number& out) {
  const char* start = positive ? p_ : p_ - 1;
  if (p_ == end_) return syntax(Syntax::EofValue, index());
  const char first = *p_++;
  std::uint64_t significand = 0;
  bool is_float = false;
  if (first == '0') {
    // A leading zero may not be followed by a digit, so 01 is InvalidNumber.
    if (p_ != end_ && is_digit(*p_)) return syntax(Syntax::InvalidNumber, peek_index());
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (p_ != end_ && is_digit(*p_)) {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (!is_float) {
        // True when significand * 10 + digit would exceed UINT64_MAX; from then on digits are only
        // passed over. Example: 18446744073709551615 fits, while 18446744073709551616 becomes a
        // double.
        if (significand > (UINT64_MAX - digit) / 10) {
          is_float = true;  // too long for u64: read as a double
        } else {
          significand = significand * 10 + digit;
        }
      }
      ++p_;
    }
  } else {
    return syntax(Syntax::InvalidNumber, index());
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    const char* digits = p_;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    // A dot needs a digit: "1." at the end of input is EofValue, and "1.x" is InvalidNumber.
    if (p_ == digits) {
      return syntax(p_ == end_ ? Syntax::EofValue : Syntax::InvalidNumber, peek_index());
    }
    is_float = true;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return syntax(Syntax::EofValue, index());
    if (!is_digit(*p_++)) return syntax(Syntax::InvalidNumber, index());
    while (p_ != end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  if (!is_float) {
    if (positive) {
      out.kind = Number::U64;
      out.u = significand;
    } else if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      // Magnitudes up to 2^63 fit i64 as negatives. ~s + 1 is -s in two's complement, so 2^63
      // gives INT64_MIN.
      out.kind = Number::I64;
      out.i = static_cast<std::int64_t>(~significand + 1);
    } else {
      // Minus zero and negative integers below i64 are floats.
      out.kind = Number::F64;
      // Example: -0 gives -0.0, and -9223372036854775809 gives the nearest double.
      out.f = -static_cast<double>(significand);
    }
    return true;
  }
  double value = 0;
  // from_chars reads the whole span, minus sign included.
  const auto result = std::from_chars(start, p_, value);
  if (result.ec == std::errc::result_out_of_range || result.ptr != p_) {
    // Overflow or underflow: strtod tells them apart (infinity vs. zero or a subnormal).
    const std::string text(start, p_);
    value = std::strtod(text.c_str(), nullptr);
  }
  // Only infinity is refused; an underflow to zero or a subnormal is kept.
  if (std::isinf(value)) return syntax(Syntax::NumberOutOfRange, index());
  out.kind = Number::F64;
  out.f = value;
  return true;
}

// Follows the grammar of parse_number without building a value, and every fault is InvalidNumber.
// It is called after any minus sign, so a lone - at the end of input fails at once.
bool JsonReader::ignore_number() {
  if (p_ == end_) return syntax(Syntax::InvalidNumber, index());
  const char first = *p_++;
  if (first == '0') {
    if (p_ != end_ && is_digit(*p_)) return syntax(Syntax::InvalidNumber, peek_index());
  } else if (first >= '1' && first <= '9') {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  } else {
    return syntax(Syntax::InvalidNumber, index());
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    const char* digits = p_;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    if (p_ == digits) return syntax(Syntax::InvalidNumber, peek_index());
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !is_digit(*p_)) {
      // The place goes past the offending byte.
      if (p_ != end_) ++p_;
      return syntax(Syntax::InvalidNumber, index());
    }
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  return true;
}

// Walks one value with an explicit stack of open brackets, so that nesting of any depth costs no
// stack. Its faults are worded as a skipping reader words them (a trailing comma in a skipped
// array is "expected value", in a skipped object "key must be a string").
bool JsonReader::skip_value() {
  // skip_frames_ holds one bracket per open array or object, innermost last.
  skip_frames_.clear();
  for (;;) {
    const int c = peek_ws();
    char opened = 0;
    switch (c) {
      case -1:
        return syntax(Syntax::EofValue, peek_index());
      case 'n':
        ++p_;
        if (!parse_ident("ull", 3)) return false;
        break;
      case 't':
        ++p_;
        if (!parse_ident("rue", 3)) return false;
        break;
      case 'f':
        ++p_;
        if (!parse_ident("alse", 4)) return false;
        break;
      case '-':
        ++p_;
        if (!ignore_number()) return false;
        break;
      TW_DIGIT_CASES:
        if (!ignore_number()) return false;
        break;
      case '"':
        ++p_;
        if (!ignore_str()) return false;
        break;
      case '[':
      case '{':
        ++p_;
        opened = static_cast<char>(c);
        break;
      default:
        return syntax(Syntax::ExpectedValue, peek_index());
    }

    char frame;
    bool accept_comma;
    // A new bracket becomes the frame with no comma allowed yet, so an empty [] or {} closes at
    // once. A scalar ends an element of the enclosing frame, or ends the whole value when no frame
    // is open.
    if (opened != 0) {
      frame = opened;
      accept_comma = false;
    } else {
      if (skip_frames_.empty()) return true;
      frame = skip_frames_.back();
      skip_frames_.pop_back();
      accept_comma = true;
    }

    // Close every bracket that ends here; stop before the next value.
    for (;;) {
      const int d = peek_ws();
      // After an element, a comma leads to the next one, which in an object means its key.
      if (d == ',' && accept_comma) {
        ++p_;
        break;
      }
      const bool closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
      if (!closes) {
        if (d < 0) {
          return syntax(frame == '[' ? Syntax::EofList : Syntax::EofObject, peek_index());
        }
        // After an element only a comma or the matching bracket may follow, so [1} gives
        // ExpectedListCommaOrEnd.
        if (accept_comma) {
          return syntax(
              frame == '[' ? Syntax::ExpectedListCommaOrEnd : Syntax::ExpectedObjectCommaOrEnd,
              peek_index());
        }
        // The bracket was just opened and not closed, so skipping goes on to the first element or
        // key. A wrong bracket, as in [}, is then refused as ExpectedValue.
        break;
      }
      ++p_;
      // Closing the outermost bracket ends the value. Otherwise the enclosing frame has just
      // finished an element.
      if (skip_frames_.empty()) return true;
      frame = skip_frames_.back();
      skip_frames_.pop_back();
      accept_comma = true;
    }

    // An object's value is preceded by its key and colon, so {"a":1,} fails here with
    // KeyMustBeAString.
    if (frame == '{') {
      const int k = peek_ws();
      if (k < 0) return syntax(Syntax::EofObject, peek_index());
      if (k != '"') return syntax(Syntax::KeyMustBeAString, peek_index());
      ++p_;
      if (!ignore_str()) return false;
      const int d = peek_ws();
      if (d < 0) return syntax(Syntax::EofObject, peek_index());
      if (d != ':') return syntax(Syntax::ExpectedColon, peek_index());
      ++p_;
    }
    // The frame stays open while its element is read.
    skip_frames_.push_back(frame);
  }
}

bool JsonReader::read_any(JsonValue& out, bool keep_order) {
  // End of input before the value is EofValue; keep_order is passed down to every nested object.
  const int c = peek_ws();
  if (c < 0) return syntax(Syntax::EofValue, peek_index());
  return read_any_at(out, keep_order, c);
}

// Walks an object's members in read order. The key joins the path only after the colon, so a
// missing colon is reported at the object's own path.
template <class Take>
bool JsonReader::object_members(bool keep_order, Take&& take) {
  if (!enter()) return false;
  ++p_;
  bool first = true;
  for (;;) {
    bool more = false;
    Key key;
    if (!map_next(first, more, key)) return false;
    if (!more) break;
    // Copied now, because key.text may view key_scratch_, which a nested escaped key overwrites.
    std::string name(key.text);
    if (!colon()) return false;
    push_key(key);
    const int d = peek_ws();
    if (d < 0) return syntax(Syntax::EofValue, peek_index());
    JsonValue member;
    if (!read_any_at(member, keep_order, d)) return false;
    // take receives every member, duplicates included.
    take(std::move(name), std::move(member));
    pop();
  }
  // leave() comes before end_map, which consumes the `}` that map_next saw.
  leave();
  return end_map();
}

// A non-object is read into a throwaway value so its faults are still found, and `object` becomes
// false. An object's members go to the sink in read order, duplicates included, while any nested
// objects are built sorted.
bool JsonReader::read_members(JsonMemberSink& sink, bool& object) {
  const int c = peek_ws();
  if (c < 0) return syntax(Syntax::EofValue, peek_index());
  object = c == '{';
  JsonValue value;
  if (!object) return read_any_at(value, false, c);
  return object_members(false, [&sink](std::string&& name, JsonValue&& member) {
    sink.member(name, std::move(member));
  });
}

bool JsonReader::read_any_at(JsonValue& out, bool keep_order, int c) {
  switch (c) {
    case 'n':
      ++p_;
      if (!parse_ident("ull", 3)) return false;
      out.value = nullptr;
      return true;
    case 't':
      ++p_;
      if (!parse_ident("rue", 3)) return false;
      out.value = true;
      return true;
    case 'f':
      ++p_;
      if (!parse_ident("alse", 4)) return false;
      out.value = false;
      return true;
    case '-':
    TW_DIGIT_CASES : {
      const bool positive = c != '-';
      if (!positive) ++p_;
      Number n;
      if (!parse_number(positive, n)) return false;
      if (n.kind == Number::U64) {
        out.value = n.u;
      } else if (n.kind == Number::I64) {
        out.value = n.i;
      } else {
        out.value = n.f;
      }
      return true;
    }
    case '"':
      ++p_;
      // Decodes straight into the variant's new string.
      return parse_string(out.value.emplace<std::string>());
    case '[': {
      if (!enter()) return false;
      ++p_;
      // Elements gather on a stack shared by all levels, so each array is allocated once.
      const std::size_t base = value_stack_.size();
      bool first = true;
      // Each nested array pushes above base and cuts the stack back to its own base, so when the
      // loop ends this array's elements are the top slice.
      for (std::size_t i = 0;; ++i) {
        bool more = false;
        if (!seq_next(first, more)) return false;
        if (!more) break;
        push_index(i);
        JsonValue element;
        // seq_next has ruled out end of input, so peek_ws gives a byte.
        if (!read_any_at(element, keep_order, peek_ws())) return false;
        value_stack_.push_back(std::move(element));
        pop();
      }
      leave();
      // The slice is moved into the array in one allocation and then dropped from the stack.
      out.value.emplace<JsonArray>(
          std::make_move_iterator(value_stack_.begin() + static_cast<std::ptrdiff_t>(base)),
          std::make_move_iterator(value_stack_.end()));
      value_stack_.resize(base);
      // Consumes the `]` that seq_next saw.
      return end_seq();
    }
    case '{': {
      // Members gather from base on the shared member_stack_, as elements do on value_stack_.
      const std::size_t base = member_stack_.size();
      const bool read = object_members(keep_order, [this](std::string&& name, JsonValue&& member) {
        member_stack_.emplace_back(std::move(name), std::move(member));
      });
      if (!read) return false;
      const auto first_member = member_stack_.begin() + static_cast<std::ptrdiff_t>(base);
      auto& object = out.value.emplace<JsonObject>();
      // keep_order keeps read order and duplicates. Otherwise keys are sorted and the last of any
      // equal keys is kept.
      if (keep_order) {
        object.assign(std::make_move_iterator(first_member),
                      std::make_move_iterator(member_stack_.end()));
      } else {
        move_sorted(first_member, member_stack_.end(), member_order_, object);
      }
      // Cut back so enclosing objects see only their own members.
      member_stack_.erase(first_member, member_stack_.end());
      return true;
    }
    default:
      return syntax(Syntax::ExpectedValue, peek_index());
  }
}

// End of input is EofValue; any other value is named by invalid_type.
bool JsonReader::read_bool(bool& out) {
  const int c = peek_ws();
  if (c == 't') {
    ++p_;
    out = true;
    return parse_ident("rue", 3);
  }
  if (c == 'f') {
    ++p_;
    out = false;
    return parse_ident("alse", 4);
  }
  if (c < 0) return syntax(Syntax::EofValue, peek_index());
  return invalid_type("a boolean");
}

bool JsonReader::read_f32(float& out) {
  const int c = peek_ws();
  // Any JSON number is taken, whatever its form.
  if (c == '-' || (c >= '0' && c <= '9')) {
    const bool positive = c != '-';
    if (!positive) ++p_;
    Number n;
    if (!parse_number(positive, n)) return false;
    // Integers round straight to the nearest f32; other numbers go through their f64.
    switch (n.kind) {
      case Number::U64:
        out = static_cast<float>(n.u);
        break;
      case Number::I64:
        out = static_cast<float>(n.i);
        break;
      case Number::F64:
        out = static_cast<float>(n.f);
        break;
    }
    return true;
  }
  if (c < 0) return syntax(Syntax::EofValue, peek_index());
  return invalid_type("f32");
}

// Only an integer read as U64 and at most `max` is taken. A negative or over-large integer is an
// invalid value; a number with a fraction or exponent, or too long for u64, is an invalid type.
// Example: 4294967296 with the u32 bound gives "invalid value: integer `4294967296`, expected
// u32", placed after the number.
bool JsonReader::read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  const int c = peek_ws();
  if (c == '-' || (c >= '0' && c <= '9')) {
    const bool positive = c != '-';
    if (!positive) ++p_;
    Number n;
    if (!parse_number(positive, n)) return false;
    if (n.kind == Number::U64 && n.u <= max) {
      out = n.u;
      return true;
    }
    const char* what = n.kind == Number::F64 ? "invalid type: " : "invalid value: ";
    return data_at(
        std::string(what).append(number_found_text(n)).append(", expected ").append(expected),
        index());
  }
  if (c < 0) return syntax(Syntax::EofValue, peek_index());
  // Anything else goes to invalid_type with the same expected text.
  return invalid_type(expected);
}

}  // namespace tarnwick::wire::detail
