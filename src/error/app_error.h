// AppError: the program's one failure value. Twelve kinds; four wrap another failure (Config,
// Http, Json, Io), eight carry a message. Each kind has a display prefix, an error code and an
// HTTP status; the value gives its display text, debug form and cause, and turns itself into the
// JSON error reply. Owns its payload; moved, never shared. No operation here fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "config/config_error.h"
#include "error/io_error.h"
#include "net/http_error.h"
#include "net/http_types.h"
#include "wire/json_error.h"

namespace tarnwick::error {

// In table order: the underlying value indexes the code and status tables.
enum class AppErrorKind : std::uint8_t {
  Config,
  Http,
  Json,
  Llm,
  Intent,
  Image,
  Io,
  Timeout,
  InvalidRequest,
  Upstream,
  Routing,
  ToolExecution,
};

class AppError {
 public:
  static AppError config(config::ConfigError error) {
    return AppError(AppErrorKind::Config, std::move(error));
  }
  static AppError http(net::HttpError error) {
    return AppError(AppErrorKind::Http, std::move(error));
  }
  static AppError json(wire::JsonError error) {
    return AppError(AppErrorKind::Json, std::move(error));
  }
  static AppError io(IoError error) { return AppError(AppErrorKind::Io, std::move(error)); }
  static AppError llm(std::string message) { return message_kind(AppErrorKind::Llm, message); }
  static AppError intent(std::string message) {
    return message_kind(AppErrorKind::Intent, message);
  }
  static AppError image(std::string message) { return message_kind(AppErrorKind::Image, message); }
  static AppError timeout(std::string message) {
    return message_kind(AppErrorKind::Timeout, message);
  }
  static AppError invalid_request(std::string message) {
    return message_kind(AppErrorKind::InvalidRequest, message);
  }
  static AppError upstream(std::string message) {
    return message_kind(AppErrorKind::Upstream, message);
  }
  static AppError routing(std::string message) {
    return message_kind(AppErrorKind::Routing, message);
  }
  static AppError tool_execution(std::string message) {
    return message_kind(AppErrorKind::ToolExecution, message);
  }

  AppErrorKind kind() const { return kind_; }
  // The wrapped value of the matching kind, else nullptr.
  const config::ConfigError* config_error() const {
    return std::get_if<config::ConfigError>(&payload_);
  }
  const net::HttpError* http_error() const { return std::get_if<net::HttpError>(&payload_); }
  const wire::JsonError* json_error() const { return std::get_if<wire::JsonError>(&payload_); }
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  // The message of a message kind, else nullptr.
  const std::string* message() const { return std::get_if<std::string>(&payload_); }

 private:
  using Payload =
      std::variant<std::string, config::ConfigError, net::HttpError, wire::JsonError, IoError>;
  AppError(AppErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  static AppError message_kind(AppErrorKind kind, std::string& message) {
    return AppError(kind, Payload(std::in_place_type<std::string>, std::move(message)));
  }

  AppErrorKind kind_;
  Payload payload_;
};

// The name the debug form shows, e.g. "InvalidRequest".
std::string_view app_error_kind_name(AppErrorKind kind);
// e.g. "Upstream error: ", "HTTP request error: ".
std::string_view app_error_prefix(AppErrorKind kind);
// e.g. "UPSTREAM_ERROR", "INVALID_REQUEST".
std::string_view app_error_code(AppErrorKind kind);
// 400, 422, 500, 502 or 504.
unsigned app_error_status(AppErrorKind kind);

// The prefix followed by the message or the wrapped error's display text (its causes not added).
std::string app_error_display(const AppError& error);
// Kind name, then the payload's debug form in parentheses: Upstream("…"), Config(Validation("…")).
std::string app_error_debug(const AppError& error);

// The cause: a view of the wrapped failure, valid as long as the error; none for message kinds.
using ErrorSource = std::variant<std::monostate, const config::ConfigError*, const net::HttpError*,
                                 const wire::JsonError*, const IoError*>;
ErrorSource app_error_source(const AppError& error);

// The error reply: the kind's status, "content-type: application/json" and the compact body
// {"error":{"code":"…","message":"<display text>"}}. Consumes the error.
net::Response app_error_into_response(AppError&& error);

}  // namespace tarnwick::error
