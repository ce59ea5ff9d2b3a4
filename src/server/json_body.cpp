#include "server/json_body.h"

#include <string>

#include "text/ascii.h"

namespace tarnwick::server {
namespace {

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A media type "type/subtype *( OWS ; OWS name=value )", value a token or a quoted string.
struct MediaType {
  std::string_view type;
  std::string_view subtype;
};

std::optional<MediaType> parse_media_type(std::string_view text) {
  std::size_t i = 0;
  auto token = [&]() {
    const std::size_t start = i;
    while (i < text.size() && is_token_char(text[i])) ++i;
    return text.substr(start, i - start);
  };
  auto skip_space = [&]() {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  MediaType media;
  media.type = token();
  if (media.type.empty() || i >= text.size() || text[i] != '/') return std::nullopt;
  ++i;
  media.subtype = token();
  if (media.subtype.empty()) return std::nullopt;
  for (;;) {
    skip_space();
    if (i == text.size()) return media;
    if (text[i] != ';') return std::nullopt;
    ++i;
    skip_space();
    if (token().empty() || i >= text.size() || text[i] != '=') return std::nullopt;
    ++i;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\') ++i;
        ++i;
      }
      if (i >= text.size()) return std::nullopt;
      ++i;
    } else if (token().empty()) {
      return std::nullopt;
    }
  }
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  // A value with bytes beyond visible ASCII is no text and so no media type.
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  const auto media = parse_media_type(value);
  if (!media || !text::ascii_iequals(media->type, "application")) return false;
  if (text::ascii_iequals(media->subtype, "json")) return true;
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
  if (!parsed) {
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
