#include "text/float_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace tarnwick::text {
namespace {

// Shortest digits d1 d2 ... dn of |value| and the exponent of d1: value = d1.d2...dn × 10^exponent.
struct Digits {
  bool negative = false;
  char digits[24];
  int length = 0;
  int exponent = 0;
};

template <class T>
Digits shortest_digits(T value) {
  char buf[48];
  // The scientific form gives the shortest round-trip digits; the fixed form would give exact
  // digits for large values.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* s = buf;
  const char* const e = r.ptr;
  Digits d;
  if (*s == '-') {
    d.negative = true;
    ++s;
  }
  while (s != e && *s != 'e') {
    if (*s != '.') d.digits[d.length++] = *s;
    ++s;
  }
  if (s != e) std::from_chars(s + 1 + (s[1] == '+' ? 1 : 0), e, d.exponent);
  return d;
}

char* put(char* o, const char* text, int n) {
  std::memcpy(o, text, static_cast<std::size_t>(n));
  return o + n;
}

char* put_zeros(char* o, int n) {
  for (int i = 0; i < n; ++i) *o++ = '0';
  return o;
}

// Positional: every digit in place, padded with zeros up to or after the point.
char* positional(const Digits& d, bool whole_fraction, char* o) {
  const int point = d.exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    o = put(o, "0.", 2);
    o = put_zeros(o, -point);
    return put(o, d.digits, d.length);
  }
  if (point >= d.length) {
    o = put(o, d.digits, d.length);
    o = put_zeros(o, point - d.length);
    return whole_fraction ? put(o, ".0", 2) : o;
  }
  o = put(o, d.digits, point);
  *o++ = '.';
  return put(o, d.digits + point, d.length - point);
}

// The exponent form keeps a fraction part on its mantissa, so that a whole value never reads as an
// integer: "1.0e16", "1.5e-7".
char* exponential(const Digits& d, char* o) {
  *o++ = d.digits[0];
  *o++ = '.';
  o = d.length > 1 ? put(o, d.digits + 1, d.length - 1) : put(o, "0", 1);
  *o++ = 'e';
  return std::to_chars(o, o + 8, d.exponent).ptr;
}

template <class T>
std::size_t format(T value, FloatLayout layout, char* out) {
  char* o = out;
  if (!std::isfinite(value)) {
    if (layout == FloatLayout::Json) return static_cast<std::size_t>(put(o, "null", 4) - out);
    if (std::isnan(value)) return static_cast<std::size_t>(put(o, "NaN", 3) - out);
    return static_cast<std::size_t>((value < 0 ? put(o, "-inf", 4) : put(o, "inf", 3)) - out);
  }
  const Digits d = shortest_digits(value);
  if (d.negative) *o++ = '-';
  if (layout != FloatLayout::Json) {
    o = positional(d, layout == FloatLayout::Decimal, o);
    return static_cast<std::size_t>(o - out);
  }
  constexpr bool kDouble = sizeof(T) == 8;
  constexpr int kMaxPoint = kDouble ? 16 : 13;  // most digits before the point in plain form
  constexpr int kMinPoint = kDouble ? -5 : -6;  // plain form only above this
  const int point = d.exponent + 1;
  const bool zero = d.length == 1 && d.digits[0] == '0';
  if (zero || (kMinPoint < point && point <= kMaxPoint)) {
    o = positional(d, true, o);
  } else {
    o = exponential(d, o);
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace

std::size_t format_shortest(double value, FloatLayout layout, char* out) {
  return format(value, layout, out);
}

std::size_t format_shortest(float value, FloatLayout layout, char* out) {
  return format(value, layout, out);
}

void append_shortest(double value, FloatLayout layout, std::string& out) {
  char buf[kShortestMaxSize];
  out.append(buf, format(value, layout, buf));
}

void append_shortest(float value, FloatLayout layout, std::string& out) {
  char buf[kShortestMaxSize];
  out.append(buf, format(value, layout, buf));
}

std::string shortest_text(double value, FloatLayout layout) {
  std::string out;
  append_shortest(value, layout, out);
  return out;
}

std::string shortest_text(float value, FloatLayout layout) {
  std::string out;
  append_shortest(value, layout, out);
  return out;
}

float narrow_to_float(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isfinite(value) && std::fabs(value) > kMax) {
    // Halfway between the largest float and 2^128 rounds to even, which is the infinity.
    const double halfway = kMax + std::ldexp(1.0, 103);
    const float magnitude = std::fabs(value) >= halfway ? std::numeric_limits<float>::infinity()
                                                        : static_cast<float>(kMax);
    return value < 0 ? -magnitude : magnitude;
  }
  return static_cast<float>(value);
}

}  // namespace tarnwick::text
