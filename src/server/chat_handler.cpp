#include "server/chat_handler.h"

#include <chrono>
#include <utility>

#include "intent/intent.h"
#include "intent/route.h"
#include "log/clip.h"
#include "log/log.h"
#include "net/body_buffers.h"
#include "server/error_response.h"

namespace tarnwick::server {
namespace {

constexpr std::string_view kTarget = "tarnwick::server";
// A longer or malformed remote id is not relayed: it could break the reply head.
constexpr std::size_t kMaxRequestId = 256;
// A whole chat reply from the remote service; beyond it the reply is a read failure.
constexpr std::size_t kRemoteReplyLimit = 32 * 1024 * 1024;

// Takes the request record and drops it once its body is written: only the body waits for the
// remote service.
net::OutgoingRequest remote_request(const AppState& state, wire::ChatCompletionRequest request,
                                    std::optional<std::string> authorization) {
  const std::string& base = state.config.server.upstream_url;
  net::OutgoingRequest out =
      authorization ? net::kept_request(
                          "POST", base,
                          {{"content-type", "application/json"}, {"authorization", *authorization}})
                    : net::kept_request("POST", base, {{"content-type", "application/json"}});
  out.url += "/chat/completions";
  wire::write_chat_completion_request(request, out.body);
  return out;
}

// The remote reply as the forwarding road relays it: the remote status, a JSON content type, the
// remote request id and the whole body.
net::Task<std::expected<net::Response, error::AppError>> relay_whole(
    net::OutgoingResponse& remote) {
  net::Response response;
  response.status = remote.status;
  response.headers.reserve(4);  // with the two the CORS layer adds
  response.headers.emplace_back("content-type", "application/json");
  if (const auto id = net::find_header(remote.headers, "x-request-id");
      id && id->size() <= kMaxRequestId && net::is_field_value(*id))
    response.headers.emplace_back("x-tarnwick-request-id", std::string(*id));
  auto body = co_await remote.read_all(kRemoteReplyLimit);
  if (!body)
    co_return std::unexpected(error::AppError::upstream("Failed to read upstream response: " +
                                                        net::http_error_display(body.error())));
  response.body = std::move(*body);
  co_return response;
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
  constexpr std::string_view kHead =
      R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Task handled locally by TARNWICK.","role":"assistant"}}],"created":)";
  constexpr std::string_view kId = R"(,"id":"tarnwick-local","model":)";
  constexpr std::string_view kTail =
      R"(,"object":"chat.completion","usage":{"completion_tokens":5,"prompt_tokens":10,"total_tokens":15}})";
  std::string body;
  // One allocation: the string writer asks for 256 bytes of room beyond the escaped name.
  body.reserve(kHead.size() + 20 + kId.size() + model.size() * 6 + 256 + kTail.size());
  body += kHead;
  body += std::to_string(created);
  body += kId;
  wire::write_json_string(model, body);
  body += kTail;
  return body;
}

namespace {

// Coroutine frames of up to about 1 KiB are reused from request to request by the thread; larger
// ones cost a heap block every time. So the roads below keep their frames small: the work that
// does not wait is done by plain functions, and a road is picked by a plain function too.

net::Task<std::expected<net::Response, error::AppError>> chat_road(
    SharedState state, wire::ChatCompletionRequest request,
    std::optional<std::string> authorization) {
  if (request.stream.value_or(false))
    return forward_streaming(std::move(state), std::move(request), std::move(authorization));
  return process_chat_request(std::move(state), std::move(request), std::move(authorization));
}

void count_and_log(const AppState& state, const wire::ChatCompletionRequest& request) {
  state.stats->requests_processed.fetch_add(1, std::memory_order_relaxed);
  TW_INFO(kTarget, "Chat completion request: model={}, messages={}, stream={}",
          log::clip(request.model), request.messages.size(), request.stream.value_or(false));
}

void log_decision(const pipeline::PipelineResult& result) {
  TW_INFO(kTarget, "Intent: {}, Route: {}, Local: {}",
          intent::intent_text(result.classification.intent), intent::route_text(result.route),
          result.is_local);
}

net::Response local_answer(const AppState& state, const pipeline::PipelineResult& result) {
  if (!result.local_commands.empty())
    TW_INFO(kTarget, "Pre-executing {} local commands", result.local_commands.size());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto created = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  net::Response response;
  response.headers.reserve(3);  // with the two the CORS layer adds
  response.headers.emplace_back("content-type", "application/json");
  response.body = local_reply_body(state.config.llm.model, static_cast<std::uint64_t>(created));
  return response;
}

// The request to the remote service for the pipeline's messages.
net::OutgoingRequest forwarded(const AppState& state, wire::ChatCompletionRequest& request,
                               pipeline::PipelineResult& result,
                               std::optional<std::string>& authorization) {
  request.messages = std::move(result.messages);
  return remote_request(state, std::move(request), std::move(authorization));
}

std::unexpected<error::AppError> call_failure(const net::HttpError& error) {
  return std::unexpected(
      error::AppError::upstream("Failed to call upstream: " + net::http_error_display(error)));
}

net::Response event_stream(std::unique_ptr<net::BodyStream> body) {
  net::Response response;
  response.status = 200;
  response.headers = {
      {"content-type", "text/event-stream"},
      {"cache-control", "no-cache"},
      {"x-accel-buffering", "no"},
  };
  response.body = std::move(body);
  return response;
}

// Sends the forwarded request and relays the whole reply.
net::Task<std::expected<net::Response, error::AppError>> forward_whole(SharedState state,
                                                                       net::OutgoingRequest out) {
  auto sent = co_await state->remote_client->send(std::move(out));
  if (!sent) co_return call_failure(sent.error());
  co_return co_await relay_whole(*sent);
}

}  // namespace

net::Task<net::Response> chat_completions(SharedState state, const net::Headers& headers,
                                          wire::ChatCompletionRequest request) {
  count_and_log(*state, request);
  // The task is made in a statement of its own, so that its arguments do not stay in this frame.
  auto road = chat_road(std::move(state), std::move(request), take_authorization(headers));
  auto reply = co_await std::move(road);
  if (!reply) co_return app_error_into_response(std::move(reply.error()));
  co_return std::move(*reply);
}

net::Task<std::expected<net::Response, error::AppError>> process_chat_request(
    SharedState state, wire::ChatCompletionRequest request,
    std::optional<std::string> authorization) {
  // Each task is made in a statement of its own: the arguments of a call inside a co_await
  // expression would live in this frame until the task ends.
  auto processing = state->pipeline.process(std::move(request.messages), {});
  pipeline::PipelineResult result = co_await std::move(processing);
  log_decision(result);
  if (result.route == intent::Route::LocalOnly) co_return local_answer(*state, result);
  auto forwarding = forward_whole(state, forwarded(*state, request, result, authorization));
  co_return co_await std::move(forwarding);
}

net::Task<std::expected<net::Response, error::AppError>> forward_streaming(
    SharedState state, wire::ChatCompletionRequest request,
    std::optional<std::string> authorization) {
  // Made apart from the co_await, so that the request does not stay in this frame.
  auto sending = state->remote_client->send(
      remote_request(*state, std::move(request), std::move(authorization)));
  auto sent = co_await std::move(sending);
  if (!sent) co_return call_failure(sent.error());
  // An error status goes back as such: inside an event stream no client would see it.
  if (sent->status < 200 || sent->status > 299) co_return co_await relay_whole(*sent);
  co_return event_stream(std::move(sent->body));
}

}  // namespace tarnwick::server
