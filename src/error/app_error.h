// AppError: the program's one failure value. Twelve kinds; four wrap another failure (Config,
// Http, Json, Io), eight carry a message. Each kind has a display prefix, an error code and an
// HTTP status; the value gives its display text, debug form and cause (its HTTP form, the error
// reply, is the server's). Owns its payload; moved, never shared. No operation here fails.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "config/config_error.h"
#include "sys/io_error.h"
#include "wire/json_error.h"

namespace tarnwick::error {

// What the Http kind wraps: the outgoing client's failure (`net::HttpError`). This module sits
// below net, so it holds that value without naming its type, with the two texts net gives for it.
struct HttpCause {
  std::any value;
  std::string display;
  std::string debug;

  // The value when it is an E, else nullptr.
  template <class E>
  const E* get() const {
    return std::any_cast<E>(&value);
  }
};

// A failure value with the display and debug functions the outgoing client's error has.
template <class E>
concept HttpFailure = std::copyable<E> && requires(const E& e) {
  { http_error_display(e) } -> std::convertible_to<std::string>;
  { http_error_debug(e) } -> std::convertible_to<std::string>;
};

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
  template <HttpFailure E>
  static AppError http(E error) {
    HttpCause cause{{}, http_error_display(error), http_error_debug(error)};
    cause.value = std::move(error);
    return AppError(AppErrorKind::Http, std::move(cause));
  }
  static AppError json(wire::JsonError error) {
    return AppError(AppErrorKind::Json, std::move(error));
  }
  static AppError io(sys::IoError error) { return AppError(AppErrorKind::Io, std::move(error)); }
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
  const HttpCause* http_cause() const { return std::get_if<HttpCause>(&payload_); }
  // The outgoing client's failure when the kind is Http and E is its type, else nullptr.
  template <class E>
  const E* http_error() const {
    const HttpCause* cause = http_cause();
    return cause ? cause->get<E>() : nullptr;
  }
  const wire::JsonError* json_error() const { return std::get_if<wire::JsonError>(&payload_); }
  const sys::IoError* io_error() const { return std::get_if<sys::IoError>(&payload_); }
  // The message of a message kind, else nullptr.
  const std::string* message() const { return std::get_if<std::string>(&payload_); }

 private:
  using Payload =
      std::variant<std::string, config::ConfigError, HttpCause, wire::JsonError, sys::IoError>;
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
using ErrorSource = std::variant<std::monostate, const config::ConfigError*, const HttpCause*,
                                 const wire::JsonError*, const sys::IoError*>;
ErrorSource app_error_source(const AppError& error);

}  // namespace tarnwick::error
