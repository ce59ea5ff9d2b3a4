// The failure of a JSON reading: message, place, path of the failing value and class.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tarnwick::wire {

enum class JsonErrorClass {
  Data,    // well-formed JSON that does not fit the record
  Syntax,  // bytes that are no well-formed JSON, or that end too early
};

struct JsonError {
  std::string message;  // e.g. "missing field `model`"
  std::size_t line = 0;
  std::size_t column = 0;
  // e.g. "messages[0].role"; none for the outermost value or the plain reader. Present but empty
  // for a value below the key "" of the outermost object.
  std::optional<std::string> path;
  JsonErrorClass kind = JsonErrorClass::Syntax;

  bool operator==(const JsonError&) const = default;
};

// The client-facing text: "path: message at line L column C", without "path: " when none.
std::string json_error_text(const JsonError& error);
// The display text: "message at line L column C" (no path).
std::string json_error_display(const JsonError& error);
// The debug form: Error("message", line: L, column: C).
std::string json_error_debug(const JsonError& error);

}  // namespace tarnwick::wire
