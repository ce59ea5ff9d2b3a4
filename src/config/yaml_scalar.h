// How the configuration reader resolves a YAML scalar: null, boolean (the YAML 1.1 words in any
// case), integer (decimal, 0x, 0o, 0b; a leading zero before further digits makes text), float
// (decimal notation, .inf and .nan forms, finite values only) or text; and how a resolved scalar is
// described in an "invalid type" message ("unit value", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"").
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarnwick::config::yaml {

inline constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
inline constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
inline constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
inline constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";

struct Scalar {
  enum class Kind : std::uint8_t {
    Null,
    Bool,
    Uint,    // 0 to 2^64-1; "-0" included
    Int,     // negative, down to -2^63
    BigInt,  // integer notation beyond both ranges; `approx` holds its value
    Float,
    Str,
  };
  Kind kind = Kind::Str;
  bool boolean = false;
  std::uint64_t uint = 0;
  std::int64_t sint = 0;
  double approx = 0;      // Float: the value; BigInt: its nearest double
  std::string_view text;  // the scalar's text, as written after unquoting
};

bool is_null_word(std::string_view text);  // "", "~", "null", "Null", "NULL"

// Resolves by the standard tag when there is one, else by the plain-scalar rules when `plain`
// (or the tag is a local "!" tag on a plain scalar), else as text. A standard tag whose text does
// not fit gives the message "invalid value: string \"…\", expected a boolean" (an integer, a
// float, null).
std::expected<Scalar, std::string> resolve_scalar(std::string_view text, std::string_view tag,
                                                  bool plain);

// What an "invalid type" message says was found.
std::string describe_scalar(const Scalar& scalar);
}  // namespace tarnwick::config::yaml
