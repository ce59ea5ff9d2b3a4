// The configuration failure that the loader returns and start-up reports: the file could not be
// read, its document could not be read into a Config, no candidate file was found, or a value
// failed a check (also raised later in start-up when a configured value proves unusable).
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "config/read_error.h"
#include "sys/io_error.h"

namespace tarnwick::config {

class ConfigError {
 public:
  enum class Kind { FileRead, Parse, NotFound, Validation };

  static ConfigError file_read(sys::IoError error) { return ConfigError(std::move(error)); }
  static ConfigError parse(ReadError error) { return ConfigError(std::move(error)); }
  // `message` is shown alone; it already begins with "Configuration file not found: ".
  static ConfigError not_found(std::string message) {
    return ConfigError(NotFoundMessage{std::move(message)});
  }
  static ConfigError validation(std::string message) {
    return ConfigError(ValidationMessage{std::move(message)});
  }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  // The wrapped failures and messages; nullptr when the kind carries something else.
  const sys::IoError* io_error() const { return std::get_if<sys::IoError>(&payload_); }
  const ReadError* read_error() const { return std::get_if<ReadError>(&payload_); }
  // The message of NotFound and Validation; empty for the wrapping kinds.
  const std::string& message() const;

  bool operator==(const ConfigError&) const = default;

 private:
  struct NotFoundMessage {
    std::string text;
    bool operator==(const NotFoundMessage&) const = default;
  };
  struct ValidationMessage {
    std::string text;
    bool operator==(const ValidationMessage&) const = default;
  };
  using Payload = std::variant<sys::IoError, ReadError, NotFoundMessage, ValidationMessage>;
  explicit ConfigError(Payload payload) : payload_(std::move(payload)) {}

  Payload payload_;  // alternatives in the order of Kind
};

// The kind's name as the debug form shows it ("FileRead", "Parse", "NotFound", "Validation").
std::string_view config_error_kind_name(ConfigError::Kind kind);
// "Failed to read configuration file: …", "Failed to parse configuration: …", the NotFound message
// alone, or "Invalid configuration: …".
std::string config_error_display(const ConfigError& error);
// Kind name and the payload's debug form in parentheses, e.g. NotFound("…"), FileRead(Os { … }).
std::string config_error_debug(const ConfigError& error);

// The next error in the chain: the wrapped I/O or reading failure, or none.
using ConfigErrorSource = std::variant<std::monostate, const sys::IoError*, const ReadError*>;
ConfigErrorSource config_error_source(const ConfigError& error);

}  // namespace tarnwick::config
