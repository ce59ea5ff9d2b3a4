// The chat-completions endpoint: local reply, forwarding, and the streaming pass-through.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "net/asio.h"
#include "net/http_types.h"
#include "server/app_state.h"
#include "wire/chat_request.h"

namespace tarnwick::server {

using SharedState = std::shared_ptr<const AppState>;

// The first `authorization` value when every byte of it is visible ASCII, a space or a tab.
std::optional<std::string> take_authorization(const net::Headers& headers);

// The fixed completion reply of the local-only route, keys sorted.
std::string local_reply_body(std::string_view model, std::uint64_t created);

// Counts and logs a request whose body was read, then streams it through or runs it through the
// pipeline; every failure becomes its error reply.
net::Task<net::Response> chat_completions(SharedState state, const net::Headers& headers,
                                          wire::ChatCompletionRequest request);

// The non-streaming road: pipeline, then the local reply or forwarding.
net::Task<std::expected<net::Response, error::AppError>> process_chat_request(
    SharedState state, wire::ChatCompletionRequest request,
    std::optional<std::string> authorization);

// The streaming road: the remote body relayed as it arrives under event-stream headers.
net::Task<std::expected<net::Response, error::AppError>> forward_streaming(
    SharedState state, wire::ChatCompletionRequest request,
    std::optional<std::string> authorization);

}  // namespace tarnwick::server
