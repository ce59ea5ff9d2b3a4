/*
 * Validates and decodes chat request bodies. extract_chat_request checks the content type with
 * is_json_content_type, reads the body under kBodyLimit and parses it. Each failure becomes a
 * plain-text rejection reply whose status names the cause. The body buffer is handed back after
 * parsing, whether or not the parse succeeded.
 */
#include "server/json_body.h"

#include <string>

#include "net/body_buffers.h"
#include "text/ascii.h"
#include "text/media_type.h"

namespace tarnwick::server {

bool is_json_content_type(std::string_view value) {
  // A value with bytes beyond visible ASCII is no text and so no media type.
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab is the only control byte allowed. A value holding a 0x7f byte or a UTF-8 lead byte
    // returns false before the media-type parser sees it.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  const auto media = text::parse_media_type(value);
  if (!media || !text::ascii_iequals(media->type, "application")) return false;
  if (text::ascii_iequals(media->subtype, "json")) return true;
  // rfind takes the last '+'. So "vnd.a+b+json" checks "json", "ld+json" matches, and "json+xml"
  // does not.
  const auto plus = media->subtype.rfind('+');
  return plus != std::string_view::npos &&
         text::ascii_iequals(media->subtype.substr(plus + 1), "json");
}

net::Response plain_text_rejection(unsigned status, std::string text) {
  net::Response response;
  response.status = status;
  response.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  response.body = std::move(text);
  return response;
}

net::Task<std::expected<wire::ChatCompletionRequest, net::Response>> extract_chat_request(
    net::Request& request) {
  const auto content_type = net::find_header(request.headers, "content-type");
  if (!content_type || !is_json_content_type(*content_type))
    co_return std::unexpected(
        plain_text_rejection(415, "Expected request with `Content-Type: application/json`"));
  auto body = co_await request.read_body(kBodyLimit);
  if (!body) {
    if (body.error() == net::BodyError::TooLarge)
      co_return std::unexpected(
          plain_text_rejection(413, "Failed to buffer the request body: length limit exceeded"));
    co_return std::unexpected(plain_text_rejection(
        400, "Failed to buffer the request body: error reading a body from connection"));
  }
  auto parsed = wire::read_chat_completion_request(*body);
  net::give_body_buffer(std::move(*body));  // the record holds what it needs
  if (!parsed) {
    // Syntax errors mean the bytes are not JSON (400). Any other class means valid JSON of the
    // wrong shape (422).
    if (parsed.error().kind == wire::JsonErrorClass::Syntax)
      co_return std::unexpected(plain_text_rejection(
          400,
          "Failed to parse the request body as JSON: " + wire::json_error_text(parsed.error())));
    co_return std::unexpected(
        plain_text_rejection(422, "Failed to deserialize the JSON body into the target type: " +
                                      wire::json_error_text(parsed.error())));
  }
  co_return std::move(*parsed);
}

}  // namespace tarnwick::server
