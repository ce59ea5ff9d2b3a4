/*
 * Checks AppError's outputs for each kind: display text, debug text, error code, HTTP status and
 * reported cause. Kinds built from a message prefix it for display and report no cause. Kinds that
 * wrap another error show it in both texts and expose it through app_error_source as a typed
 * pointer. The kMessageKinds table drives the message-kind test, so each row states one kind's
 * expected outputs once.
 */
#include "error/app_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "net/http_error.h"

namespace tarnwick::error {
namespace {

// Each row holds one message kind's factory, the kind it must produce, and its expected debug
// name, display prefix, code and status.
struct MessageKindCase {
  AppError (*make)(std::string);
  AppErrorKind kind;
  const char* name;
  const char* prefix;
  const char* code;
  unsigned status;
};

const MessageKindCase kMessageKinds[] = {
    {AppError::llm, AppErrorKind::Llm, "Llm", "LLM inference error: ", "LLM_ERROR", 502},
    {AppError::intent, AppErrorKind::Intent, "Intent",
     "Intent classification error: ", "INTENT_ERROR", 500},
    {AppError::image, AppErrorKind::Image, "Image", "Image processing error: ", "IMAGE_ERROR", 422},
    {AppError::timeout, AppErrorKind::Timeout, "Timeout", "Timeout error: ", "TIMEOUT_ERROR", 504},
    {AppError::invalid_request, AppErrorKind::InvalidRequest, "InvalidRequest",
     "Invalid request: ", "INVALID_REQUEST", 400},
    {AppError::upstream, AppErrorKind::Upstream, "Upstream", "Upstream error: ", "UPSTREAM_ERROR",
     502},
    {AppError::routing, AppErrorKind::Routing, "Routing", "Routing error: ", "ROUTING_ERROR", 500},
    {AppError::tool_execution, AppErrorKind::ToolExecution, "ToolExecution",
     "Tool execution error: ", "TOOL_EXECUTION_ERROR", 500},
};

TEST(AppError, MessageKindsHaveTheirPrefixCodeStatusAndNoCause) {
  for (const auto& c : kMessageKinds) {
    // The message holds an apostrophe, double quotes and a newline to check the debug form's
    // escaping. Quotes and the newline are escaped inside the quoted message, and the apostrophe
    // is not. The display text keeps all of them unchanged.
    const AppError e = c.make("it's \"odd\"\n");
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    EXPECT_EQ(app_error_kind_name(c.kind), c.name);
    EXPECT_EQ(app_error_display(e), std::string(c.prefix) + "it's \"odd\"\n") << c.name;
    EXPECT_EQ(app_error_debug(e), std::string(c.name) + R"(("it's \"odd\"\n"))") << c.name;
    EXPECT_EQ(app_error_code(c.kind), c.code) << c.name;
    EXPECT_EQ(app_error_status(c.kind), c.status) << c.name;
    // A monostate in the source variant means the error reports no cause.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(app_error_source(e))) << c.name;
  }
}

TEST(AppError, WrappingKindsShowTheWrappedErrorAndReportItAsCause) {
  const AppError cfg =
      AppError::config(config::ConfigError::validation("server.bind must not be empty"));
  EXPECT_EQ(app_error_display(cfg),
            "Configuration error: Invalid configuration: server.bind must not be empty");
  EXPECT_EQ(app_error_debug(cfg), R"(Config(Validation("server.bind must not be empty")))");
  EXPECT_EQ(app_error_code(cfg.kind()), "CONFIG_ERROR");
  EXPECT_EQ(app_error_status(cfg.kind()), 500u);
  ASSERT_TRUE(std::holds_alternative<const config::ConfigError*>(app_error_source(cfg)));
  EXPECT_EQ(std::get<const config::ConfigError*>(app_error_source(cfg)), cfg.config_error());

  // The HttpError's own detail text does not appear in the display, which names only the URL. The
  // debug form nests http_error_debug.
  net::HttpError http_error{net::HttpError::Kind::Request, "http://127.0.0.1:1/v1/chat/completions",
                            "Couldn't connect to server", std::nullopt};
  const AppError http = AppError::http(http_error);
  EXPECT_EQ(app_error_display(http),
            "HTTP request error: error sending request for url "
            "(http://127.0.0.1:1/v1/chat/completions)");
  EXPECT_EQ(app_error_debug(http), "Http(" + net::http_error_debug(http_error) + ")");
  EXPECT_EQ(app_error_status(http.kind()), 502u);
  EXPECT_EQ(app_error_code(http.kind()), "HTTP_ERROR");
  ASSERT_TRUE(std::holds_alternative<const HttpCause*>(app_error_source(http)));
  // The HTTP cause is reached through an HttpCause whose get<T> returns a typed pointer.
  // http_error<T> on the AppError returns that same pointer, and nullptr on a kind that wraps no
  // HTTP error.
  const auto* cause = std::get<const HttpCause*>(app_error_source(http))->get<net::HttpError>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(*cause, http_error);
  EXPECT_EQ(http.http_error<net::HttpError>(), cause);
  EXPECT_EQ(cfg.http_error<net::HttpError>(), nullptr);

  wire::JsonError json_error{"expected value", 1, 1, "", wire::JsonErrorClass::Syntax};
  const AppError json = AppError::json(json_error);
  EXPECT_EQ(app_error_display(json), "JSON error: " + wire::json_error_display(json_error));
  EXPECT_EQ(app_error_debug(json), "Json(" + wire::json_error_debug(json_error) + ")");
  EXPECT_EQ(app_error_status(json.kind()), 400u);
  EXPECT_EQ(app_error_code(json.kind()), "JSON_ERROR");
  ASSERT_TRUE(std::holds_alternative<const wire::JsonError*>(app_error_source(json)));
  EXPECT_EQ(*std::get<const wire::JsonError*>(app_error_source(json)), json_error);

  // The expected 98 and 21 are the errno values of EADDRINUSE and EISDIR on Linux, so these texts
  // assume that platform.
  const AppError io = AppError::io(sys::IoError::os(EADDRINUSE));
  EXPECT_EQ(app_error_display(io), "IO error: Address already in use (os error 98)");
  EXPECT_EQ(app_error_debug(io),
            R"(Io(Os { code: 98, kind: AddrInUse, message: "Address already in use" }))");
  EXPECT_EQ(app_error_status(io.kind()), 500u);
  EXPECT_EQ(app_error_code(io.kind()), "IO_ERROR");
  ASSERT_TRUE(std::holds_alternative<const sys::IoError*>(app_error_source(io)));
  EXPECT_EQ(*std::get<const sys::IoError*>(app_error_source(io)), sys::IoError::os(EADDRINUSE));
}

// The display keeps the path's single backslash, while the debug form escapes it as a doubled
// backslash.
TEST(AppError, ConfigKindNestsTheConfigurationErrorForms) {
  const AppError not_found = AppError::config(config::ConfigError::not_found(
      R"(Configuration file not found: C:\x.yaml. Create one from config/default.yaml)"));
  EXPECT_EQ(
      app_error_display(not_found),
      R"(Configuration error: Configuration file not found: C:\x.yaml. Create one from config/default.yaml)");
  EXPECT_EQ(
      app_error_debug(not_found),
      R"(Config(NotFound("Configuration file not found: C:\\x.yaml. Create one from config/default.yaml")))");
  const AppError file_read =
      AppError::config(config::ConfigError::file_read(sys::IoError::os(EISDIR)));
  EXPECT_EQ(app_error_debug(file_read),
            R"(Config(FileRead(Os { code: 21, kind: IsADirectory, message: "Is a directory" })))");
}

}  // namespace
}  // namespace tarnwick::error
