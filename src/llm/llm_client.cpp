/*
 * Sends chat-completion requests to the configured endpoint and turns each outcome into a
 * ChatCompletionResponse or an AppError. Both chat and ask fill a kept POST request with a body,
 * through chat_call or PromptRequest::write, and hand it to exchange. exchange sends the request,
 * checks for cancellation, checks the status, reads a bounded body and parses it with read_reply.
 * The failure paths are small separate helpers so that the exchange's coroutine frame stays small.
 * A failing status also reads the body for its error text, which decode_body_text converts through
 * ICU when the charset is not UTF-8.
 */
#include "llm/llm_client.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <boost/asio/this_coro.hpp>
#include <memory>

#include "config/config_error.h"
#include "log/log.h"
#include "net/body_buffers.h"
#include "net/http_error.h"
#include "net/reason_phrase.h"
#include "text/ascii.h"
#include "text/media_type.h"
#include "text/seconds_limit.h"
#include "text/utf8.h"

namespace tarnwick::llm {
namespace {

namespace asio = net::asio;
constexpr const char* kTarget = "tarnwick::llm";

// Labels that the web's encoding rules read differently from ICU's own alias table.
std::string converter_name(const std::string& label) {
  // "us-ascii", "latin1" and the other ISO-8859-1 spellings all become "windows-1252", as the web
  // reads them; any other label, such as "shift_jis", goes to ICU unchanged.
  if (label == "us-ascii" || label == "ascii" || label == "iso-8859-1" || label == "latin1" ||
      label == "l1" || label == "iso_8859-1" || label == "cp1252")
    return "windows-1252";
  // A bare "utf-16" with no byte-order mark is read as little-endian.
  if (label == "utf-16") return "UTF-16LE";
  return label;
}

std::string utf16_to_utf8(const std::u16string& units) {
  std::string out;
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  // The first pass only measures: with a null buffer ICU reports the needed length and sets an
  // overflow status, which is why the status is reset before the real conversion. Unpaired
  // surrogates become U+FFFD.
  u_strToUTF8WithSub(nullptr, 0, &length, units.data(), static_cast<int32_t>(units.size()), 0xFFFD,
                     nullptr, &status);
  out.resize(static_cast<std::size_t>(length));
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), length, &length, units.data(), static_cast<int32_t>(units.size()),
                     0xFFFD, nullptr, &status);
  // A failure in the second pass gives the empty text rather than partial output.
  return U_SUCCESS(status) ? out : std::string();
}

struct ConverterDeleter {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// A verdict takes a few hundred bytes. A model that sends more than this sends no answer, and an
// endless body would otherwise be held in memory until the time limit runs out.
constexpr std::size_t kReplyBodyLimit = 8 * 1024 * 1024;

// The body of an unsuccessful reply as text; the empty text when it cannot be read.
net::Task<std::string> body_text(net::OutgoingResponse& response) {
  // The error body is capped at kReplyBodyLimit as well; a body that is too long or cannot be read
  // appears as empty text in the failure message.
  auto body = co_await response.read_all(kReplyBodyLimit);
  if (!body) co_return std::string();
  co_return decode_body_text(*body, net::find_header(response.headers, "content-type"));
}

std::expected<LlmClient, error::AppError> fail_to_build(const net::HttpError& error) {
  return std::unexpected(
      error::AppError::config(config::ConfigError::validation(net::http_error_display(error))));
}

std::expected<wire::ChatCompletionResponse, error::AppError> cancelled(const std::string& url) {
  net::HttpError error;
  error.url = url;
  error.detail = "request cancelled";
  return std::unexpected(error::AppError::http(std::move(error)));
}

// The failures and the reading of a reply are plain functions, or a coroutine of their own, so
// that the exchange's coroutine frame stays small enough for the thread to reuse.

std::unexpected<error::AppError> send_failure(net::HttpError error) {
  // A failure reported by send is logged here and passed on as an Http error with the HttpError
  // kept whole.
  TW_ERROR(kTarget, "LLM request error: {}", net::http_error_display(error));
  return std::unexpected(error::AppError::http(std::move(error)));
}

// For status 503 with the body "busy", the log reads "LLM request failed: 503 Service Unavailable
// - busy" and the error reads "Request failed with status 503 Service Unavailable: busy".
net::Task<std::unexpected<error::AppError>> status_failure(net::OutgoingResponse& response) {
  const std::string status = status_text(response.status);
  const std::string text = co_await body_text(response);
  TW_ERROR(kTarget, "LLM request failed: {} - {}", status, text);
  co_return std::unexpected(
      error::AppError::llm(fmt::format("Request failed with status {}: {}", status, text)));
}

// Serves both a body that could not be read and a body that is no valid chat-completion reply;
// neither case is logged.
std::unexpected<error::AppError> read_failure(const net::HttpError& error) {
  return std::unexpected(
      error::AppError::llm("Failed to parse LLM response: " + net::http_error_display(error)));
}

std::expected<wire::ChatCompletionResponse, error::AppError> read_reply(std::string body) {
  // Parsing finishes before the buffer goes back through give_body_buffer, on success and on
  // failure alike.
  auto reply = wire::read_chat_completion_response(body);
  net::give_body_buffer(std::move(body));
  if (reply) return std::move(*reply);
  net::HttpError decode;
  // A JSON failure is recast as a Decode HttpError so that it carries the same message prefix as a
  // failed body read.
  decode.kind = net::HttpError::Kind::Decode;
  decode.detail = wire::json_error_display(reply.error());
  decode.cause = decode.detail;
  return read_failure(decode);
}

// The exchange's request but for its body, in a request kept by the thread.
net::OutgoingRequest post_to(const config::LlmConfig& settings) {
  // Only the JSON content type is set here; each caller writes the body afterwards.
  return net::kept_request("POST", settings.endpoint, {{"content-type", "application/json"}});
}

// The exchange's request. The record is built here and goes once its body is written, so that
// only the body waits for the reply.
net::OutgoingRequest chat_call(const config::LlmConfig& settings,
                               std::vector<wire::ChatMessage> messages,
                               std::optional<std::vector<wire::Tool>> tools,
                               std::optional<std::string_view> system) {
  wire::ChatCompletionRequest request;
  request.model = settings.model;
  if (system) {
    // The system text becomes a new first message and the caller's messages are moved in after it;
    // reserving room for all of them avoids reallocating during the move.
    request.messages.reserve(messages.size() + 1);
    wire::ChatMessage first;
    first.role = wire::Role::System;
    first.content = std::string(*system);
    request.messages.push_back(std::move(first));
    std::move(messages.begin(), messages.end(), std::back_inserter(request.messages));
  } else {
    request.messages = std::move(messages);
  }
  request.temperature = settings.temperature;
  request.top_p = settings.top_p;
  // Streaming is always off, because exchange reads one whole body and parses it as a single
  // reply.
  request.stream = false;
  request.tools = std::move(tools);

  net::OutgoingRequest call = post_to(settings);
  // The request record is local and ends on return; only its serialized body travels on in call.
  wire::write_chat_completion_request(request, call.body);
  return call;
}

}  // namespace

std::string status_text(unsigned status) {
  // A code with no registered phrase, such as 599, gets "<unknown status code>" after the number.
  return std::to_string(status) + " " +
         std::string(net::reason_phrase(status).value_or("<unknown status code>"));
}

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  const auto charset = content_type ? text::media_type_parameter(*content_type, "charset")
                                    : std::optional<std::string_view>();
  // The charset is compared in lower case, so "UTF-8" and "utf-8" are treated alike.
  std::string label = charset ? text::ascii_lower(*charset) : std::string();
  // A byte-order mark overrides the declared charset and is stripped: a body opening with FF FE
  // that is labelled charset=iso-8859-1 is read as UTF-16LE from its third byte on.
  if (body.starts_with("\xEF\xBB\xBF")) {
    label = "utf-8";
    body.remove_prefix(3);
  } else if (body.starts_with("\xFF\xFE")) {
    label = "utf-16le";
    body.remove_prefix(2);
  } else if (body.starts_with("\xFE\xFF")) {
    label = "utf-16be";
    body.remove_prefix(2);
  }
  // No converter is opened when no charset is given or when UTF-8 is named or marked; lossy_utf8
  // replaces malformed bytes.
  if (label.empty() || label == "utf-8" || label == "utf8") return text::lossy_utf8(body);

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterDeleter> converter(
      ucnv_open(converter_name(label).c_str(), &status));
  // An unknown label, like any conversion failure below, falls back to reading the bytes as UTF-8.
  if (U_FAILURE(status) || !converter) return text::lossy_utf8(body);
  // The buffer holds two UTF-16 units per input byte plus two; a conversion that does not fit
  // fails and falls back at the next check.
  std::u16string units(body.size() * 2 + 2, u'\0');
  status = U_ZERO_ERROR;
  const int32_t length =
      ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), body.data(),
                    static_cast<int32_t>(body.size()), &status);
  if (U_FAILURE(status)) return text::lossy_utf8(body);
  // length counts only the units written, so the buffer is trimmed to the decoded text.
  units.resize(static_cast<std::size_t>(length));
  return utf16_to_utf8(units);
}

std::expected<LlmClient, error::AppError> LlmClient::create(config::LlmConfig settings) {
  net::OutgoingOptions options;
  // timeout_secs becomes the client's total limit per call; the client is built here, so a bad
  // option makes create fail rather than the first call.
  options.timeout = text::seconds_to_limit(settings.timeout_secs);
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return fail_to_build(client.error());
  return LlmClient(std::move(settings), std::move(*client));
}

net::Task<std::expected<wire::ChatCompletionResponse, error::AppError>> LlmClient::chat(
    std::vector<wire::ChatMessage> messages, std::optional<std::vector<wire::Tool>> tools,
    std::optional<std::string_view> system) const {
  // chat_call runs before the returned task starts, so system is read at once and need not outlive
  // this call.
  return exchange(chat_call(settings_, std::move(messages), std::move(tools), system));
}

wire::PromptRequest LlmClient::prompt_request(std::string_view system,
                                              std::string_view instructions) const {
  return wire::PromptRequest(settings_.model, system, instructions, settings_.temperature,
                             settings_.top_p);
}

net::Task<std::expected<wire::ChatCompletionResponse, error::AppError>> LlmClient::ask(
    const wire::PromptRequest& prompt, std::string_view user_text) const {
  net::OutgoingRequest call = post_to(settings_);
  // The body is written before exchange starts, which is why user_text may end with this call.
  prompt.write(user_text, call.body);
  return exchange(std::move(call));
}

net::Task<std::expected<wire::ChatCompletionResponse, error::AppError>> LlmClient::exchange(
    net::OutgoingRequest call) const {
  // Awaited in place: the client's own limit bounds the exchange, and a cancellation of this task
  // reaches its socket operations and closes the connection.
  auto outcome = co_await outgoing_.send(std::move(call));
  // Checked before the outcome: when the task was cancelled, whatever send returned is replaced by
  // a "request cancelled" Http error naming the endpoint.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_return cancelled(settings_.endpoint);
  if (!outcome) co_return send_failure(std::move(outcome.error()));
  // Any status outside 200 to 299 goes to status_failure, which reads and decodes the body for the
  // error text.
  if (outcome->status < 200 || outcome->status > 299) co_return co_await status_failure(*outcome);
  // The success body is bounded too; a longer one ends as a read failure.
  auto body = co_await outcome->read_all(kReplyBodyLimit);
  if (!body) co_return read_failure(body.error());
  co_return read_reply(std::move(*body));
}

}  // namespace tarnwick::llm
