/*
 * Checks how an AppError becomes an HTTP response: a status chosen by the error's kind, one
 * application/json content-type header, and a compact JSON body whose message is the kind's prefix
 * followed by the error text, escaped by the JSON rules.
 */
#include "server/error_response.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>

namespace tarnwick::server {
namespace {

using error::AppError;

TEST(AppErrorResponse, CarriesStatusContentTypeAndCompactBody) {
  // An empty upstream message still gets its prefix, so the message ends in "Upstream error: "
  // with nothing after it.
  const auto response = app_error_into_response(AppError::upstream(""));
  EXPECT_EQ(response.status, 502u);
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.headers[0].first, "content-type");
  EXPECT_EQ(response.headers[0].second, "application/json");
  ASSERT_TRUE(std::holds_alternative<std::string>(response.body));
  EXPECT_EQ(std::get<std::string>(response.body),
            R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: "}})");
}

TEST(AppErrorResponse, EscapesTheMessageByTheJsonRules) {
  struct Case {
    AppError error;
    unsigned status;
    std::string body;
  };
  Case cases[] = {
      {AppError::upstream("Failed to call upstream: \"x\" \\ y\nz"), 502,
       R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: \"x\" \\ y\nz"}})"},
      {AppError::image(std::string("a\b\t\f\r\x01\x1f\0/b", 10)), 422,
       R"({"error":{"code":"IMAGE_ERROR","message":"Image processing error: a\b\t\f\r\u0001\u001f\u0000/b"}})"},
      {AppError::invalid_request("naïve – 日本語 😀"), 400,
       R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: naïve – 日本語 😀"}})"},
      {AppError::config(config::ConfigError::validation("llm.endpoint must not be empty")), 500,
       R"({"error":{"code":"CONFIG_ERROR","message":"Configuration error: Invalid configuration: llm.endpoint must not be empty"}})"},
      {AppError::timeout("LLM request timed out after 30s"), 504,
       R"({"error":{"code":"TIMEOUT_ERROR","message":"Timeout error: LLM request timed out after 30s"}})"},
  };
  for (auto& c : cases) {
    // The error is moved out of its case, so each case can be used only once.
    const auto response = app_error_into_response(std::move(c.error));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(std::get<std::string>(response.body), c.body);
  }
}

}  // namespace
}  // namespace tarnwick::server
