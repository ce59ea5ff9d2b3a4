/*
 * Renders configuration failures as text: a display form for users, a debug form that mirrors the
 * payload, the kind's name, and the wrapped cause. A Parse error's display nests
 * read_error_display, which prefixes the path when there is one and appends the position when a
 * mark is present; the debug forms nest the same way and quote messages through
 * append_debug_quoted.
 */
#include "config/config_error.h"

#include "text/debug_form.h"

namespace tarnwick::config {

std::string read_error_display(const ReadError& error) {
  std::string out;
  if (!error.path.empty()) out = error.path + ": ";
  out += error.message;
  if (error.mark)
    out += " at line " + std::to_string(error.mark->line) + " column " +
           std::to_string(error.mark->column);
  return out;
}

std::string read_error_debug(const ReadError& error) {
  std::string out = "Error(";
  // Path and message are joined before quoting, so the debug form shows them as one quoted string.
  text::append_debug_quoted(error.path.empty() ? error.message : error.path + ": " + error.message,
                            out);
  if (error.mark)
    out += ", line: " + std::to_string(error.mark->line) +
           ", column: " + std::to_string(error.mark->column);
  out += ')';
  return out;
}

const std::string& ConfigError::message() const {
  // A function-local static gives the wrapping kinds a lasting empty string to return by
  // reference.
  static const std::string kEmpty;
  if (const auto* m = std::get_if<NotFoundMessage>(&payload_)) return m->text;
  if (const auto* m = std::get_if<ValidationMessage>(&payload_)) return m->text;
  return kEmpty;
}

std::string_view config_error_kind_name(ConfigError::Kind kind) {
  switch (kind) {
    case ConfigError::Kind::FileRead:
      return "FileRead";
    case ConfigError::Kind::Parse:
      return "Parse";
    case ConfigError::Kind::NotFound:
      return "NotFound";
    case ConfigError::Kind::Validation:
      return "Validation";
  }
  // Reached only when kind holds a value outside the four enumerators.
  return "Validation";
}

std::string config_error_display(const ConfigError& error) {
  switch (error.kind()) {
    case ConfigError::Kind::FileRead:
      return "Failed to read configuration file: " + sys::io_error_display(*error.io_error());
    case ConfigError::Kind::Parse:
      return "Failed to parse configuration: " + read_error_display(*error.read_error());
    case ConfigError::Kind::NotFound:
      return error.message();
    case ConfigError::Kind::Validation:
      return "Invalid configuration: " + error.message();
  }
  return error.message();
}

std::string config_error_debug(const ConfigError& error) {
  std::string out(config_error_kind_name(error.kind()));
  out += '(';
  switch (error.kind()) {
    case ConfigError::Kind::FileRead:
      out += sys::io_error_debug(*error.io_error());
      break;
    case ConfigError::Kind::Parse:
      out += read_error_debug(*error.read_error());
      break;
    case ConfigError::Kind::NotFound:
    case ConfigError::Kind::Validation:
      text::append_debug_quoted(error.message(), out);
      break;
  }
  out += ')';
  return out;
}

// The pointers point into error, so the source is usable only while error lives.
ConfigErrorSource config_error_source(const ConfigError& error) {
  if (const auto* io = error.io_error()) return io;
  if (const auto* read = error.read_error()) return read;
  return std::monostate{};
}

}  // namespace tarnwick::config
