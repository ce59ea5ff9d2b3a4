/*
 * Turns an AppError into a JSON error reply; its status and code come from the error's kind, its
 * message from the display text.
 */
#include "server/error_response.h"

#include <string>
#include <utility>

#include "wire/chat_request.h"

namespace tarnwick::server {

net::Response app_error_into_response(error::AppError&& error) {
  const error::AppError consumed = std::move(error);
  const std::string_view code = error::app_error_code(consumed.kind());
  const std::string message = error::app_error_display(consumed);
  std::string body;
  // Room for the fixed JSON around both strings; escaping can still make the body grow past it.
  body.reserve(message.size() + code.size() + 40);
  body += R"({"error":{"code":)";
  wire::write_json_string(code, body);
  body += R"(,"message":)";
  wire::write_json_string(message, body);
  body += "}}";
  net::Response response;
  response.status = error::app_error_status(consumed.kind());
  response.headers.emplace_back("content-type", "application/json");
  response.body = std::move(body);
  return response;
}

}  // namespace tarnwick::server
