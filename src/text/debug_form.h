// The quoted debug form of a text, as error reports show messages and paths: the text between
// double quotes with `\\`, `\"`, `\t`, `\r`, `\n` and `\0` escaped, and every other control
// character, unprintable character (separators, format, private-use, surrogate and unassigned code
// points; the plain space excepted) and grapheme-extending mark written as `\u{hex}`.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::text {

// Returns the quoted form. Bytes that are not valid UTF-8 each read as U+FFFD.
std::string debug_quoted(std::string_view utf8);
// Appends the quoted form to `out`.
void append_debug_quoted(std::string_view utf8, std::string& out);

}  // namespace tarnwick::text
