// The JSON body extraction of chat requests, with its plain-text rejections.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "net/asio.h"
#include "net/http_types.h"
#include "wire/chat_request.h"

namespace tarnwick::server {

// The largest request body a handler reads.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// True for application/json and application/<anything>+json, parameters allowed.
bool is_json_content_type(std::string_view value);

// A rejection reply: `status`, content-type "text/plain; charset=utf-8", `text` as the body.
net::Response plain_text_rejection(unsigned status, std::string text);

// Checks the content type (415), reads the body with kBodyLimit (413, 400) and reads the first
// JSON value of it as a ChatCompletionRequest (400 for syntax, 422 for data). A failure is the
// rejection reply to send.
net::Task<std::expected<wire::ChatCompletionRequest, net::Response>> extract_chat_request(
    net::Request& request);

}  // namespace tarnwick::server
