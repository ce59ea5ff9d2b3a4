// The pull reader under every record reader of this module (not part of the module's contract).
//
// The record being read drives it: each typed call reads one value of the type the record expects
// and fails with the exact wording, class, place and path of the first fault. Calls return false on
// failure; the failure is kept in the reader and nothing else may be read after it.
//
// Limits: arrays and objects that are read nest at most 127 deep below the outermost value's own
// level; values that are skipped are walked without recursion and without that limit, so any input
// is handled in bounded stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/json_error.h"
#include "wire/json_value.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick::wire::detail {

enum class Syntax : std::uint8_t {
  EofList,
  EofObject,
  EofString,
  EofValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidCodePoint,
  ControlCharacter,
  KeyMustBeAString,
  LoneLeadingSurrogate,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimit,
};

std::string_view syntax_text(Syntax code);

// A number as written: an integer that fits u64 (not negative) or i64 (negative), else a double.
struct Number {
  enum Kind : std::uint8_t { U64, I64, F64 } kind = U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// A member key. `text` has its escapes resolved and lives until the next key is read; `raw` is
// the key's bytes in the input between its quotation marks.
struct Key {
  std::string_view text;
  const char* raw = nullptr;
  std::size_t raw_len = 0;
  bool escaped = false;
};

// The shape of a record: its name texts, its fields in declared order and which are required.
struct RecordShape {
  std::string_view expected;     // "struct ChatMessage"
  std::string_view length_text;  // "struct ChatMessage with 5 elements"
  const std::string_view* fields;
  std::size_t count;
  std::uint32_t required;  // bit i set: field i is required in the object form

  std::size_t match(std::string_view key) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (fields[i].size() == key.size() &&
          std::memcmp(fields[i].data(), key.data(), key.size()) == 0)
        return i;
    }
    return count;
  }
};

class JsonReader {
 public:
  JsonReader(std::string_view input, bool track_path)
      : begin_(input.data()),
        p_(input.data()),
        end_(input.data() + input.size()),
        track_path_(track_path),
        scratch_(acquire_scratch(own_scratch_)),
        path_(scratch_.path),
        skip_frames_(scratch_.skip_frames),
        value_stack_(scratch_.value_stack),
        member_stack_(scratch_.member_stack),
        member_order_(scratch_.member_order) {}
  ~JsonReader();

  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // The failure, with line and column resolved. Only meaningful after a call returned false.
  JsonError take_error();

  // ---- bytes and places
  // Skips white space; gives the next byte or -1 at the end.
  int peek_ws() {
    while (p_ != end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++p_;
    }
    return -1;
  }
  void eat() { ++p_; }
  std::size_t index() const { return static_cast<std::size_t>(p_ - begin_); }
  // One past the byte looked at, bounded by the end: where a fault seen by looking is placed.
  std::size_t peek_index() const { return p_ == end_ ? index() : index() + 1; }

  // ---- failures (all return false)
  bool syntax(Syntax code, std::size_t at);
  bool data_at(std::string message, std::size_t at);
  // A data failure whose place is settled by the record that contains it.
  bool data(std::string message) { return data_at(std::move(message), kUnplaced); }
  bool failure_unplaced() const { return failure_.offset == kUnplaced; }
  // Place an unplaced failure where the reader stands after closing the record or list it
  // was raised in, as far as that can be closed.
  void settle_after_map();
  void settle_after_seq();
  // The invalid-type failure for the value at the reader (white space already skipped). Scalars
  // are read to name them; an array or object is named without being read.
  bool invalid_type(std::string_view expected);

  // ---- shortcuts that may be abandoned
  // Where the reader stands, to come back to when a shortcut reading gives up.
  const char* mark() const { return p_; }
  void rewind(const char* mark) { p_ = mark; }
  // Whether `levels` more arrays or objects may be entered.
  bool has_depth(int levels) const { return remaining_depth_ > levels; }
  // Shortcut readings for common shapes; off only to compare them with the exact reading.
  bool shortcuts() const { return shortcuts_; }
  void set_shortcuts(bool on) { shortcuts_ = on; }

  // ---- nesting and path
  bool enter() {
    if (--remaining_depth_ == 0) return syntax(Syntax::RecursionLimit, peek_index());
    return true;
  }
  void leave() { ++remaining_depth_; }
  void push_field(std::string_view name) {
    if (track_path_) path_.push_back({name.data(), name.size(), Segment::Field});
  }
  void push_key(const Key& key) {
    if (track_path_)
      path_.push_back({key.raw, key.raw_len, key.escaped ? Segment::EscapedKey : Segment::Field});
  }
  void push_index(std::size_t i) {
    if (track_path_) path_.push_back({nullptr, i, Segment::Index});
  }
  void pop() {
    if (track_path_) path_.pop_back();
  }

  // ---- structure (serde_json's sequence and map access)
  // Before the next element: `more` false at ']' (not eaten); else the reader is at the element.
  bool seq_next(bool& first, bool& more);
  // Before the next member: `more` false at '}' (not eaten); else its key is read into `key` and
  // the reader is past it.
  bool map_next(bool& first, bool& more, Key& key);
  bool colon();
  bool end_seq();
  bool end_map();
  // Only white space may remain.
  bool end();

  // ---- values
  bool parse_ident(const char* rest, std::size_t n);
  // After the opening quotation mark: the string's text, escapes resolved, UTF-8 checked.
  bool parse_string(std::string& out);
  // After the opening quotation mark of a key.
  bool parse_key(Key& key);
  // After a '-' (positive false) or at the first digit.
  bool parse_number(bool positive, Number& out);
  // Skips one well-formed value without building it and without the nesting limit.
  bool skip_value();
  // Reads any value as a tree. keep_order keeps object members as written, repeats included (the
  // held form of an untagged value); otherwise members are sorted by key and the last repeat wins.
  bool read_any(JsonValue& out, bool keep_order);
  // Reads any value as read_any does, but hands an object's members to `sink` as they are read,
  // repeats included, instead of building the object; `object` tells whether it was one.
  bool read_members(JsonMemberSink& sink, bool& object);

  bool read_string(std::string& out) {
    const int c = peek_ws();
    if (c == '"') {
      ++p_;
      return parse_string(out);
    }
    if (c < 0) return syntax(Syntax::EofValue, peek_index());
    return invalid_type("a string");
  }
  bool read_bool(bool& out);
  bool read_f32(float& out);
  // An unsigned integer up to `max`, named `expected` ("u32", "u64") in failures.
  bool read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out);
  // For an optional field: 1 when null was read, 0 when another value follows, -1 on failure.
  int read_null() {
    if (peek_ws() != 'n') return 0;
    ++p_;
    return parse_ident("ull", 3) ? 1 : -1;
  }

  // Reads a record in object or array form; read_field(i) reads the value of field i.
  template <class ReadField>
  bool read_record(const RecordShape& shape, ReadField&& read_field);

 private:
  struct Segment {
    enum Kind : std::uint8_t { Field, EscapedKey, Index };
    const char* text;
    std::size_t size_or_index;
    Kind kind;
  };
  struct Failure {
    std::string message;
    std::size_t offset = 0;
    JsonErrorClass kind = JsonErrorClass::Syntax;
    std::optional<std::string> path;
  };
  static constexpr std::size_t kUnplaced = SIZE_MAX;
  // The reader's stacks. One set per thread keeps its room from one reading to the next (the
  // reading never suspends); a reader made while another is reading on the thread owns its set.
  struct Scratch {
    std::vector<Segment> path;
    std::vector<char> skip_frames;
    std::vector<JsonValue> value_stack;
    std::vector<JsonObject::value_type> member_stack;
    std::vector<std::uint32_t> member_order;
    bool busy = false;
  };
  static Scratch& acquire_scratch(std::unique_ptr<Scratch>& own);

  std::optional<std::string> path_text() const;
  bool decode_hex(std::uint32_t& out);
  // After "\\u": one code point, a surrogate pair joined.
  bool decode_unicode_escape(std::uint32_t& cp);
  bool ignore_str();
  bool ignore_number();
  bool read_any_at(JsonValue& out, bool keep_order, int c);
  // At an object's '{': reads its members, handing each to take(name, value) as it is read.
  template <class Take>
  bool object_members(bool keep_order, Take&& take);
  template <class ReadField>
  bool record_members(const RecordShape& shape, ReadField& read_field);
  template <class ReadField>
  bool record_elements(const RecordShape& shape, ReadField& read_field);

  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_depth_ = 128;
  bool track_path_;
  bool shortcuts_ = true;
  std::unique_ptr<Scratch> own_scratch_;
  Scratch& scratch_;
  std::vector<Segment>& path_;
  std::vector<char>& skip_frames_;
  std::vector<JsonValue>& value_stack_;
  std::vector<JsonObject::value_type>& member_stack_;
  std::vector<std::uint32_t>& member_order_;
  std::string key_scratch_;
  Failure failure_;
};

template <class ReadField>
bool JsonReader::read_record(const RecordShape& shape, ReadField&& read_field) {
  const int c = peek_ws();
  if (c == '{') {
    if (!enter()) return false;
    ++p_;
    const bool ok = record_members(shape, read_field);
    leave();
    if (!ok) {
      if (failure_unplaced()) settle_after_map();
      return false;
    }
    return end_map();
  }
  if (c == '[') {
    if (!enter()) return false;
    ++p_;
    const bool ok = record_elements(shape, read_field);
    leave();
    if (!ok) {
      if (failure_unplaced()) settle_after_seq();
      return false;
    }
    return end_seq();
  }
  if (c < 0) return syntax(Syntax::EofValue, peek_index());
  return invalid_type(shape.expected);
}

template <class ReadField>
bool JsonReader::record_members(const RecordShape& shape, ReadField& read_field) {
  std::uint32_t seen = 0;
  bool first = true;
  for (;;) {
    bool more = false;
    Key key;
    if (!map_next(first, more, key)) return false;
    if (!more) break;
    const std::size_t i = shape.match(key.text);
    if (i < shape.count) {
      if (seen & (1u << i)) {
        return data(std::string("duplicate field `").append(shape.fields[i]).append("`"));
      }
      seen |= 1u << i;
      // A key joins the path only once its value begins, after the colon.
      if (!colon()) return false;
      push_field(shape.fields[i]);
      if (!read_field(i)) return false;
    } else {
      if (!colon()) return false;
      push_key(key);
      if (!skip_value()) return false;
    }
    pop();
  }
  const std::uint32_t missing = shape.required & ~seen;
  if (missing != 0) {
    const std::string_view name = shape.fields[__builtin_ctz(missing)];
    return data(std::string("missing field `").append(name).append("`"));
  }
  return true;
}

template <class ReadField>
bool JsonReader::record_elements(const RecordShape& shape, ReadField& read_field) {
  bool first = true;
  for (std::size_t i = 0; i < shape.count; ++i) {
    bool more = false;
    if (!seq_next(first, more)) return false;
    if (!more) {
      return data(std::string("invalid length ")
                      .append(std::to_string(i))
                      .append(", expected ")
                      .append(shape.length_text));
    }
    push_index(i);
    if (!read_field(i)) return false;
    pop();
  }
  return true;
}

// Reads a JSON array of elements; read_element(e) reads one into a new element e.
template <class T, class ReadElement>
bool read_list(JsonReader& r, std::vector<T>& out, ReadElement&& read_element) {
  const int c = r.peek_ws();
  if (c != '[') {
    if (c < 0) return r.syntax(Syntax::EofValue, r.peek_index());
    return r.invalid_type("a sequence");
  }
  if (!r.enter()) return false;
  r.eat();
  bool first = true;
  for (std::size_t i = 0;; ++i) {
    bool more = false;
    if (!r.seq_next(first, more)) return false;
    if (!more) break;
    if (i == 0 && out.capacity() == 0) out.reserve(4);  // one allocation for a short list
    r.push_index(i);
    if (!read_element(out.emplace_back())) {
      if (r.failure_unplaced()) r.settle_after_seq();
      return false;
    }
    r.pop();
  }
  r.leave();
  return r.end_seq();
}

// The text of a number in failure messages: "integer `5`" or "floating point `1.5`".
std::string number_found_text(const Number& n);
// A string in failure messages: between quotation marks, quotes, backslashes and controls escaped.
std::string quoted_debug(std::string_view text);

}  // namespace tarnwick::wire::detail
