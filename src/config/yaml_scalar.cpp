/*
 * Resolves the text of a YAML scalar into a typed Scalar. resolve_scalar first honours a standard
 * bool, int, float, null or str tag, and fails when the text does not fit that tag. Plain scalars
 * that are untagged or carry a local tag then go through resolve_plain, which tries null, boolean,
 * integer and float in that order before falling back to text. Scalar::text views the caller's
 * text, so a Scalar must not outlive it. describe_scalar turns a resolved Scalar into the wording
 * used in type errors.
 */
#include "config/yaml_scalar.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "text/debug_form.h"
#include "text/float_text.h"

namespace tarnwick::config::yaml {
namespace {

// Only `a` is lower-cased, so `b` must already be lower case, as every word passed here is.
// "TRUE", "Yes" and "oN" all match.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// The single letters y and n count as well, so a plain n resolves to false.
std::optional<bool> parse_bool(std::string_view text) {
  for (std::string_view word : {"true", "yes", "on", "y"})
    if (equals_ignoring_ascii_case(text, word)) return true;
  for (std::string_view word : {"false", "no", "off", "n"})
    if (equals_ignoring_ascii_case(text, word)) return false;
  return std::nullopt;
}

// "010", "+00": digits after a leading zero are text, not a number.
bool digits_but_not_number(std::string_view text) {
  // The sign is removed first, so "-07" and "+00" count as text, while "0" and "0x1" do not.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (text.size() < 2 || text[0] != '0') return false;
  for (char c : text.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// 99 is at least every radix, so a non-digit character always fails the `d >= radix` test.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Only lower-case prefixes are accepted ("0X1" is not an integer), and a sign may come before a
// prefix ("-0x10" is -16). The magnitude is built in 64 bits with an overflow check, while
// `approx` keeps a double for BigInt. "-0" gives Uint 0, "-9223372036854775808" gives Int min, and
// "18446744073709551616" overflows to BigInt. "+", "0x" and "1_000" are not integers.
std::optional<Scalar> parse_int(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  int radix = 10;
  if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'o' || rest[1] == 'b')) {
    radix = rest[1] == 'x' ? 16 : rest[1] == 'o' ? 8 : 2;
    rest.remove_prefix(2);
  } else if (digits_but_not_number(text)) {
    return std::nullopt;
  }
  if (rest.empty()) return std::nullopt;
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t magnitude = 0;
  bool overflow = false;
  double approx = 0;
  for (char c : rest) {
    const int d = digit_value(c);
    if (d >= radix) return std::nullopt;
    approx = approx * radix + d;
    const auto r = static_cast<std::uint64_t>(radix);
    const auto digit = static_cast<std::uint64_t>(d);
    // magnitude * r + digit exceeds the maximum exactly when magnitude > (max - digit) / r, so the
    // check never wraps.
    if (!overflow && magnitude > (kU64Max - digit) / r) overflow = true;
    if (!overflow) magnitude = magnitude * r + digit;
  }
  Scalar s;
  // The full written form, with sign and prefix, is kept for BigInt messages and key identity.
  s.text = text;
  constexpr std::uint64_t kI64MinMagnitude = std::uint64_t{1} << 63;
  if (!overflow && (magnitude == 0 || (!negative && magnitude <= kU64Max))) {
    s.kind = Scalar::Kind::Uint;
    s.uint = static_cast<std::uint64_t>(magnitude);
  } else if (!overflow && negative && magnitude <= kI64MinMagnitude) {
    s.kind = Scalar::Kind::Int;
    // The magnitude 2^63 does not fit in int64_t before negation, so that value is set directly.
    s.sint = magnitude == kI64MinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
  } else {
    s.kind = Scalar::Kind::BigInt;
    s.approx = negative ? -approx : approx;
  }
  return s;
}

// No leading '+' is accepted here, because parse_float removes one beforehand. "1." and ".5" pass;
// ".", "-", "1e" and "e5" fail.
std::optional<double> parse_decimal(std::string_view s) {
  // Grammar: [-] (digits [. digits*] | . digits) [(e|E) [+|-] digits]
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  const std::size_t mantissa_start = i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0 || i == mantissa_start) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars leaves `value` unchanged on out_of_range, so strtod supplies it. "1e400" becomes
  // infinity and is refused below, and "1e-400" becomes a tiny value or 0.
  if (ec == std::errc::result_out_of_range) {
    // Overflow is refused below; underflow gives the nearest tiny value or zero.
    value = std::strtod(std::string(s).c_str(), nullptr);
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// One leading '+' is allowed, but "+-1" and "++1" fail. Infinity accepts "+" or "-". NaN is
// compared against the full text, so "+.nan" and "-.nan" are not floats.
std::optional<double> parse_float(std::string_view text) {
  std::string_view unsigned_text = text;
  if (!text.empty() && text[0] == '+') {
    unsigned_text.remove_prefix(1);
    if (!unsigned_text.empty() && (unsigned_text[0] == '+' || unsigned_text[0] == '-'))
      return std::nullopt;
  }
  if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF")
    return std::numeric_limits<double>::infinity();
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF")
    return -std::numeric_limits<double>::infinity();
  if (text == ".nan" || text == ".NaN" || text == ".NAN")
    return std::numeric_limits<double>::quiet_NaN();
  return parse_decimal(unsigned_text);
}

// Other members keep their defaults, and `text` views the caller's text.
Scalar make(Scalar::Kind kind, std::string_view text) {
  Scalar s;
  s.kind = kind;
  s.text = text;
  return s;
}

// The order of the tests matters. "~" is null, "off" is false, "0o17" is 15 and "1e3" is the float
// 1000. The leading-zero test stops "012" from falling through to parse_decimal, which would read
// it as 12, so it stays text.
Scalar resolve_plain(std::string_view text) {
  if (is_null_word(text)) return make(Scalar::Kind::Null, text);
  if (auto b = parse_bool(text)) {
    Scalar s = make(Scalar::Kind::Bool, text);
    s.boolean = *b;
    return s;
  }
  if (auto i = parse_int(text)) return *i;
  if (!digits_but_not_number(text)) {
    if (auto f = parse_float(text)) {
      Scalar s = make(Scalar::Kind::Float, text);
      s.approx = *f;
      return s;
    }
  }
  return make(Scalar::Kind::Str, text);
}

// Shared wording for a standard tag whose text does not fit it.
std::string invalid_value(std::string_view text, std::string_view expected) {
  return "invalid value: string " + text::debug_quoted(text) + ", expected " +
         std::string(expected);
}

}  // namespace

// The empty text counts as null, so an empty plain scalar resolves to null.
bool is_null_word(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Standard tags win over style, so a quoted scalar tagged !!int "5" is the integer 5, while !!bool
// "maybe" fails with the boolean message.
std::expected<Scalar, std::string> resolve_scalar(std::string_view text, std::string_view tag,
                                                  bool plain) {
  if (tag == kTagBool) {
    auto b = parse_bool(text);
    if (!b) return std::unexpected(invalid_value(text, "a boolean"));
    Scalar s = make(Scalar::Kind::Bool, text);
    s.boolean = *b;
    return s;
  }
  if (tag == kTagInt) {
    auto i = parse_int(text);
    if (!i) return std::unexpected(invalid_value(text, "an integer"));
    return *i;
  }
  if (tag == kTagFloat) {
    auto f = parse_float(text);
    if (!f) return std::unexpected(invalid_value(text, "a float"));
    Scalar s = make(Scalar::Kind::Float, text);
    s.approx = *f;
    return s;
  }
  if (tag == kTagNull) {
    if (!is_null_word(text)) return std::unexpected(invalid_value(text, "null"));
    return make(Scalar::Kind::Null, text);
  }
  if (tag == kTagStr) return make(Scalar::Kind::Str, text);
  // A tag starting with '!' is a local tag. Any other tag, or any local tag on a quoted or block
  // scalar, leaves the scalar as text.
  if (plain && (tag.empty() || tag.starts_with('!'))) return resolve_plain(text);
  return make(Scalar::Kind::Str, text);
}

// A BigInt is described by its written text, because it has no exact integer value.
std::string describe_scalar(const Scalar& scalar) {
  switch (scalar.kind) {
    case Scalar::Kind::Null:
      return "unit value";
    case Scalar::Kind::Bool:
      return scalar.boolean ? "boolean `true`" : "boolean `false`";
    case Scalar::Kind::Uint:
      return "integer `" + std::to_string(scalar.uint) + "`";
    case Scalar::Kind::Int:
      return "integer `" + std::to_string(scalar.sint) + "`";
    case Scalar::Kind::BigInt:
      return "integer `" + std::string(scalar.text) + "`";
    case Scalar::Kind::Float:
      return "floating point `" + text::shortest_text(scalar.approx, text::FloatLayout::Decimal) +
             "`";
    case Scalar::Kind::Str:
      return "string " + text::debug_quoted(scalar.text);
  }
  return "string " + text::debug_quoted(scalar.text);
}

}  // namespace tarnwick::config::yaml
