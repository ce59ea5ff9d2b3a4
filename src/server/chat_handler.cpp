#include "server/chat_handler.h"

#include <chrono>
#include <utility>

#include "intent/intent.h"
#include "intent/route.h"
#include "log/log.h"

namespace tarnwick::server {
namespace {

constexpr std::string_view kTarget = "tarnwick::server";
// A whole chat reply from the remote service; beyond it the reply is a read failure.
constexpr std::size_t kUpstreamReplyLimit = 32 * 1024 * 1024;

net::ClientRequest upstream_request(const AppState& state,
                                    const wire::ChatCompletionRequest& request,
                                    const std::optional<std::string>& authorization) {
  net::ClientRequest out;
  out.method = "POST";
  out.url = state.config.server.upstream_url + "/chat/completions";
  out.headers.emplace_back("content-type", "application/json");
  if (authorization) out.headers.emplace_back("authorization", *authorization);
  wire::write_chat_completion_request(request, out.body);
  return out;
}

}  // namespace

std::optional<std::string> take_authorization(const net::Headers& headers) {
  const auto value = net::find_header(headers, "authorization");
  if (!value) return std::nullopt;
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
  }
  return std::string(*value);
}

std::string local_reply_body(std::string_view model, std::uint64_t created) {
  std::string body =
      R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Task handled locally by TARNWICK.","role":"assistant"}}],"created":)";
  body += std::to_string(created);
  body += R"(,"id":"tarnwick-local","model":)";
  wire::write_json_string(model, body);
  body +=
      R"(,"object":"chat.completion","usage":{"completion_tokens":5,"prompt_tokens":10,"total_tokens":15}})";
  return body;
}

net::Task<net::Response> chat_completions(SharedState state, const net::Headers& headers,
                                          wire::ChatCompletionRequest request) {
  std::optional<std::string> authorization = take_authorization(headers);
  state->stats->requests_processed.fetch_add(1, std::memory_order_relaxed);
  const bool stream = request.stream.value_or(false);
  TW_INFO(kTarget, "Chat completion request: model={}, messages={}, stream={}", request.model,
          request.messages.size(), stream);
  // No co_await inside a conditional expression: GCC 12 mishandles the temporaries there.
  std::expected<net::Response, error::AppError> reply =
      std::unexpected(error::AppError::upstream(std::string()));
  if (stream)
    reply = co_await forward_streaming(state, std::move(request), std::move(authorization));
  else
    reply = co_await process_chat_request(state, std::move(request), std::move(authorization));
  if (!reply) co_return error::app_error_into_response(std::move(reply.error()));
  co_return std::move(*reply);
}

net::Task<std::expected<net::Response, error::AppError>> process_chat_request(
    SharedState state, wire::ChatCompletionRequest request,
    std::optional<std::string> authorization) {
  pipeline::PipelineResult result = co_await state->pipeline.process(request.messages, {});
  TW_INFO(kTarget, "Intent: {}, Route: {}, Local: {}",
          intent::intent_text(result.classification.intent), intent::route_text(result.route),
          result.is_local);

  if (result.route == intent::Route::LocalOnly) {
    if (!result.local_commands.empty())
      TW_INFO(kTarget, "Pre-executing {} local commands", result.local_commands.size());
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto created = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    net::Response response;
    response.headers.emplace_back("content-type", "application/json");
    response.body = local_reply_body(state->config.llm.model, static_cast<std::uint64_t>(created));
    co_return response;
  }

  request.messages = std::move(result.messages);
  auto sent =
      co_await state->upstream_client->send(upstream_request(*state, request, authorization));
  if (!sent)
    co_return std::unexpected(error::AppError::upstream("Failed to call upstream: " +
                                                        net::http_error_display(sent.error())));
  net::ClientResponse& upstream = *sent;
  net::Response response;
  response.status = upstream.status;
  response.headers.emplace_back("content-type", "application/json");
  if (const auto id = net::find_header(upstream.headers, "x-request-id"))
    response.headers.emplace_back("x-tarnwick-request-id", std::string(*id));
  auto body = co_await upstream.read_all(kUpstreamReplyLimit);
  if (!body)
    co_return std::unexpected(error::AppError::upstream("Failed to read upstream response: " +
                                                        net::http_error_display(body.error())));
  response.body = std::move(*body);
  co_return response;
}

net::Task<std::expected<net::Response, error::AppError>> forward_streaming(
    SharedState state, wire::ChatCompletionRequest request,
    std::optional<std::string> authorization) {
  auto sent =
      co_await state->upstream_client->send(upstream_request(*state, request, authorization));
  if (!sent)
    co_return std::unexpected(error::AppError::upstream("Failed to call upstream: " +
                                                        net::http_error_display(sent.error())));
  net::Response response;
  response.status = 200;
  response.headers = {
      {"content-type", "text/event-stream"},
      {"cache-control", "no-cache"},
      {"x-accel-buffering", "no"},
  };
  response.body = std::move(sent->body);
  co_return response;
}

}  // namespace tarnwick::server
