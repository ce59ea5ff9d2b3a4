/*
 * Turns a JsonError into its client, display and debug texts. A line of zero means no place was
 * recorded, so only the message is shown.
 */
#include "wire/json_error.h"

#include <fmt/format.h>

#include "wire/json_reader.h"

namespace tarnwick::wire {

std::string json_error_display(const JsonError& error) {
  if (error.line == 0) return error.message;
  return fmt::format("{} at line {} column {}", error.message, error.line, error.column);
}

std::string json_error_text(const JsonError& error) {
  if (!error.path) return json_error_display(error);
  return *error.path + ": " + json_error_display(error);
}

std::string json_error_debug(const JsonError& error) {
  // The debug form always shows line and column, even when zero.
  return fmt::format("Error({}, line: {}, column: {})", detail::quoted_debug(error.message),
                     error.line, error.column);
}

}  // namespace tarnwick::wire
