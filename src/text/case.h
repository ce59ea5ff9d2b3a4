// Unicode default case mappings and White_Space trimming over UTF-8 text (ICU).
// Input that is not valid UTF-8 is handled with U+FFFD for each malformed sequence.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::text {

// Full lower-case mapping with the final-sigma rule; the result may be longer than the input.
std::string to_lower(std::string_view utf8);
// Full upper-case mapping ("ß" becomes "SS").
std::string to_upper(std::string_view utf8);
// Drops leading and trailing characters with the Unicode White_Space property.
std::string_view trim_white_space(std::string_view utf8);

}  // namespace tarnwick::text
