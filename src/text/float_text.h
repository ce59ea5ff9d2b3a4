// Floats as text: the shortest decimal digits that read back as the same value at the value's own
// width (32 or 64 bits), laid out as the caller needs; and the one narrowing of a double to a
// float.
#pragma once

#include <cstddef>
#include <string>

namespace tarnwick::text {

enum class FloatLayout {
  // JSON: plain decimal for moderate magnitudes, exponent form beyond them (from 1e16 or below
  // 1e-5 at 64 bits, from 1e13 or below 1e-6 at 32); a fraction part always, also on the
  // exponent's mantissa: "100.0", "0.5", "1.0e16", "1.5e-7". Not finite: "null".
  Json,
  // Never an exponent; ".0" when whole: "100.0", "0.0", "0.0000001". "inf", "-inf", "NaN".
  Decimal,
  // Never an exponent; nothing after a whole value: "100", "0", "-0". "inf", "-inf", "NaN".
  DecimalBare,
};

// Room that format_shortest may need: any layout, either width.
inline constexpr std::size_t kShortestMaxSize = 352;
// Room that format_shortest may need with FloatLayout::Json.
inline constexpr std::size_t kShortestJsonMaxSize = 32;

// Writes the text to `out` (which has room for it, see above); gives its length.
std::size_t format_shortest(double value, FloatLayout layout, char* out);
std::size_t format_shortest(float value, FloatLayout layout, char* out);

void append_shortest(double value, FloatLayout layout, std::string& out);
void append_shortest(float value, FloatLayout layout, std::string& out);
std::string shortest_text(double value, FloatLayout layout);
std::string shortest_text(float value, FloatLayout layout);

// The nearest float, rounding half to even; beyond the float range by half a unit in the last
// place or more, an infinity of the value's sign (without the undefined behaviour of a plain
// conversion out of range).
float narrow_to_float(double value);

}  // namespace tarnwick::text
