/*
 * Drives LlmClient against a local FakeHttpServer and checks both what it sends and how it reports
 * each outcome. Each test builds settings with settings_for, makes a client with make and runs one
 * chat on the shared runtime through block_on. It then inspects the server's recorded requests,
 * the returned std::expected and any log events held by a CaptureSink. Send failures come back as
 * Http errors carrying a net::HttpError and log one line. Bad statuses and unreadable replies come
 * back as Llm errors, and only the status failures log a line. The free helpers status_text and
 * decode_body_text are checked directly at the end.
 */
#include "llm/llm_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "log/capture.h"
#include "net/runtime.h"
#include "support/builders.h"
#include "support/fake_http_server.h"

namespace tarnwick::llm {
namespace {

using namespace std::chrono_literals;
using testing::completion;
using testing::FakeHttpServer;
using testing::FakeReply;
using Mode = FakeReply::Mode;

// Built on the first call and then shared by every test here, with four threads.
net::Runtime& runtime() {
  // The double dereference unwraps the result of create and then the object it holds.
  static auto made = net::Runtime::create(4);
  return **made;
}

// Only endpoint, model and time limit are set, and the limit defaults to 10 seconds. The body
// checks below expect the model name "local-model".
config::LlmConfig settings_for(std::string endpoint, std::uint64_t timeout_secs = 10) {
  config::LlmConfig settings;
  settings.endpoint = std::move(endpoint);
  settings.model = "local-model";
  settings.timeout_secs = timeout_secs;
  return settings;
}

std::vector<wire::ChatMessage> one_user_message(std::string text) {
  std::vector<wire::ChatMessage> messages;
  messages.push_back(testing::user_message(std::move(text)));
  return messages;
}

// Sends one user message "hi" with no tools and, by default, the system text "sys". The calling
// thread blocks until the task completes.
std::expected<wire::ChatCompletionResponse, error::AppError> chat(
    const LlmClient& client, std::optional<std::string_view> system = "sys") {
  return runtime().block_on(client.chat(one_user_message("hi"), std::nullopt, system));
}

// A malformed endpoint does not make creation fail. As the "no url" case shows, it surfaces only
// when sending, as a Builder error.
LlmClient make(config::LlmConfig settings) {
  auto made = LlmClient::create(std::move(settings));
  EXPECT_TRUE(made);
  return std::move(*made);
}

// Binds a loopback acceptor to an ephemeral port, reads the port and closes the acceptor on
// return. Connections to that port are then refused in the "refused" case.
unsigned short closed_port() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(LlmClient, PostsTheRequestRecordToTheEndpointAsConfigured) {
  FakeHttpServer fake;
  // The quotes are escaped so the JSON reply holds the string {"intent":"SHELL"}, which the
  // content check reads back unescaped.
  fake.reply_with(FakeReply::json(completion("{\\\"intent\\\":\\\"SHELL\\\"}")));
  // The query string must reach the server as part of the request target.
  auto client = make(settings_for(fake.url("/v1/chat/completions?probe=1")));

  auto reply = chat(client);
  ASSERT_TRUE(reply) << error::app_error_display(reply.error());
  ASSERT_EQ(reply->choices.size(), 1u);
  EXPECT_EQ(std::get<std::string>(reply->choices[0].message.content), "{\"intent\":\"SHELL\"}");
  EXPECT_EQ(reply->usage.total_tokens, 3u);

  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions?probe=1");
  // The body is compared byte for byte, so field order, temperature 0.1, top_p 0.9 and stream
  // false are all fixed. The system message comes before the user message.
  EXPECT_EQ(seen[0].body,
            R"({"model":"local-model","messages":[{"role":"system","content":"sys"},)"
            R"({"role":"user","content":"hi"}],"temperature":0.1,"top_p":0.9,"stream":false})");
  EXPECT_EQ(net::find_header(seen[0].headers, "content-type"), "application/json");
  // settings_for sets no credentials, and the request carries no authorization header.
  EXPECT_FALSE(net::find_header(seen[0].headers, "authorization"));
}

TEST(LlmClient, SendsTheGivenMessagesAloneWithoutASystemTextAndToolsWhenGiven) {
  FakeHttpServer fake;
  fake.reply_with(FakeReply::json(completion("ok")));
  auto client = make(settings_for(fake.url("/x")));
  std::vector<wire::Tool> tools(1);
  tools[0].type = "function";
  tools[0].function.name = "f";
  tools[0].function.description = "d";
  auto reply = runtime().block_on(client.chat(one_user_message("hi"), tools, std::nullopt));
  ASSERT_TRUE(reply);
  // With no system text, messages holds only the user entry. Tools come after stream, and a tool
  // without parameters is written with parameters null.
  EXPECT_EQ(fake.requests().at(0).body,
            R"({"model":"local-model","messages":[{"role":"user","content":"hi"}],)"
            R"("temperature":0.1,"top_p":0.9,"stream":false,)"
            R"("tools":[{"type":"function","function":{"name":"f","description":"d",)"
            R"("parameters":null}}]})");
}

// One row of the error table: the server's reply, the ERROR line expected if any, and the kind and
// display text the client must return.
struct Outcome {
  const char* name;
  FakeReply reply;
  std::optional<std::string> error_line;  // the whole ERROR line, when one is expected
  error::AppErrorKind kind;
  std::string message;  // the error's display text, or its start when `prefix`
  // When true, message is matched only as a prefix, since the rest of the display text is not
  // fixed here.
  bool prefix = false;
};

// Content-Type defaults to text/plain; the latin-1 row overrides it to exercise charset decoding.
FakeReply with_status(unsigned status, std::string body, std::string content_type = "text/plain") {
  FakeReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", std::move(content_type)}};
  reply.body = std::move(body);
  return reply;
}

TEST(LlmClient, ReportsEachUnsuccessfulReplyWithItsLineAndError) {
  // Valid JSON without a usage object, which the client must reject as a parse failure.
  FakeReply no_usage =
      FakeReply::json(R"({"id":"c","object":"o","created":1,"model":"m","choices":[]})");
  // A complete JSON value followed by extra text, which must also fail to parse.
  FakeReply trailing = FakeReply::json(completion("x") + " extra");
  // Status failures log status_text and the body, and return the same data in the error, with a
  // Latin-1 body re-encoded as UTF-8 in both. Parse failures log nothing. The last row is one byte
  // over 8 MiB (8388608 bytes); its size limit is reported through the parse path, followed by the
  // url in parentheses.
  const Outcome cases[] = {
      {"503", with_status(503, "overloaded"),
       "LLM request failed: 503 Service Unavailable - overloaded", error::AppErrorKind::Llm,
       "LLM inference error: Request failed with status 503 Service Unavailable: overloaded"},
      {"unknown error status", with_status(470, "odd"),
       "LLM request failed: 470 <unknown status code> - odd", error::AppErrorKind::Llm,
       "LLM inference error: Request failed with status 470 <unknown status code>: odd"},
      {"latin-1 body", with_status(500, "caf\xE9", "text/plain; charset=ISO-8859-1"),
       "LLM request failed: 500 Internal Server Error - caf\xC3\xA9", error::AppErrorKind::Llm,
       "LLM inference error: Request failed with status 500 Internal Server Error: caf\xC3\xA9"},
      {"not json", FakeReply::json("hello"), std::nullopt, error::AppErrorKind::Llm,
       "LLM inference error: Failed to parse LLM response: ", true},
      {"text after the value", trailing, std::nullopt, error::AppErrorKind::Llm,
       "LLM inference error: Failed to parse LLM response: ", true},
      {"no usage", no_usage, std::nullopt, error::AppErrorKind::Llm,
       "LLM inference error: Failed to parse LLM response: ", true},
      {"reply beyond 8 MiB", FakeReply::json(std::string(8 * 1024 * 1024 + 1, ' ')), std::nullopt,
       error::AppErrorKind::Llm,
       "LLM inference error: Failed to parse LLM response: body exceeded the limit of 8388608 "
       "bytes for url (",
       true},
  };
  for (const auto& c : cases) {
    FakeHttpServer fake;
    fake.reply_with(c.reply);
    auto client = make(settings_for(fake.url("/v1/chat/completions")));
    // A fresh capture for each case, so events are counted per case.
    log::CaptureSink capture;
    auto reply = chat(client);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().kind(), c.kind) << c.name;
    const std::string display = error::app_error_display(reply.error());
    if (c.prefix)
      EXPECT_TRUE(display.starts_with(c.message)) << c.name << ": " << display;
    else
      EXPECT_EQ(display, c.message) << c.name;
    const auto lines = capture.events();
    if (c.error_line) {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0].level, log::Level::Error);
      // Errors are logged under the target tarnwick::llm.
      EXPECT_EQ(lines[0].target, "tarnwick::llm");
      EXPECT_EQ(lines[0].message, *c.error_line) << c.name;
    } else {
      EXPECT_TRUE(lines.empty()) << c.name;
    }
  }
}

// Both limits count as beyond the clock's range, and the chat must still succeed instead of timing
// out.
TEST(LlmClient, ATimeLimitBeyondTheClocksRangeMeansNoLimit) {
  FakeHttpServer fake;
  fake.reply_with(FakeReply::json(completion("ok")));
  for (std::uint64_t seconds : {std::uint64_t{10'000'000'000}, UINT64_MAX}) {
    auto client = make(settings_for(fake.url("/"), seconds));
    auto reply = chat(client);
    EXPECT_TRUE(reply) << seconds;
  }
}

// An empty choices array is accepted when usage is present, unlike the no-usage row above.
TEST(LlmClient, AcceptsAReplyWithNoChoices) {
  FakeHttpServer fake;
  fake.reply_with(
      FakeReply::json(R"({"id":"c","object":"o","created":1,"model":"m","choices":[],)"
                      R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"));
  auto client = make(settings_for(fake.url("/")));
  auto reply = chat(client);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->choices.empty());
}

TEST(LlmClient, ReportsSendFailuresAsHttpErrorsWithTheirLine) {
  FakeHttpServer stalled;
  FakeReply stall;
  stall.mode = Mode::Stall;
  stalled.reply_with(stall);
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/chat/completions";
  // Every case fails before any reply. A refused connect gives Request and an unparsable endpoint
  // gives Builder. A zero limit and a one-second limit against a server that never answers both
  // give Timeout.
  struct Case {
    const char* name;
    config::LlmConfig settings;
    net::HttpError::Kind kind;
  } cases[] = {
      {"refused", settings_for(refused), net::HttpError::Kind::Request},
      {"no url", settings_for("not a url"), net::HttpError::Kind::Builder},
      {"zero limit", settings_for(stalled.url("/"), 0), net::HttpError::Kind::Timeout},
      {"no answer in time", settings_for(stalled.url("/"), 1), net::HttpError::Kind::Timeout},
  };
  for (auto& c : cases) {
    auto client = make(c.settings);
    log::CaptureSink capture;
    const auto start = std::chrono::steady_clock::now();
    auto reply = chat(client);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply) << c.name;
    ASSERT_EQ(reply.error().kind(), error::AppErrorKind::Http) << c.name;
    const auto& http = *reply.error().http_error<net::HttpError>();
    EXPECT_EQ(http.kind, c.kind) << c.name;
    // The error carries the configured endpoint as its url, even when that endpoint could not be
    // parsed.
    EXPECT_EQ(http.url, c.settings.endpoint) << c.name;
    const auto lines = capture.events();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].level, log::Level::Error);
    // The line is a fixed prefix followed by the HttpError's own display text.
    EXPECT_EQ(lines[0].message, "LLM request error: " + net::http_error_display(http)) << c.name;
    // Each case must fail well within five seconds, and the one-second case must also wait nearly
    // its full limit, at least 900 ms.
    EXPECT_LT(took, 5s) << c.name;
    if (c.settings.timeout_secs == 1) {
      EXPECT_GE(took, 900ms);
    }
  }
  EXPECT_EQ(stalled.request_count(), 1u);  // the zero limit never connected
}

TEST(LlmClient, ABodyCutOffByTheTimeLimitIsAParseFailureWithoutALine) {
  FakeHttpServer fake;
  FakeReply half;
  half.mode = Mode::StallBody;
  // The reply is cut off after these first body bytes, so the one-second limit fires while the
  // body is being read.
  half.body = "{\"id\":";
  fake.reply_with(half);
  auto client = make(settings_for(fake.url("/"), 1));
  log::CaptureSink capture;
  auto reply = chat(client);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), error::AppErrorKind::Llm);
  // A timeout during the body is wrapped as a parse failure with an empty detail and logs no line.
  // A timeout before any reply is an Http error with a line.
  EXPECT_EQ(*reply.error().message(),
            "Failed to parse LLM response: " +
                net::http_error_display({net::HttpError::Kind::Timeout, fake.url("/"), "", {}}));
  EXPECT_TRUE(capture.events().empty());
}

TEST(LlmClient, ReachesTheLocalModelThroughTheProxyNamedInTheEnvironment) {
  FakeHttpServer model;
  model.reply_with(FakeReply::json(completion("ok")));
  testing::FakeForwardProxy proxy;
  // The proxy is read when the client is created. It is unset again before the chat, and the
  // request must still go through it.
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  auto client = make(settings_for(model.url("/v1/chat/completions")));
  unsetenv("HTTP_PROXY");
  auto reply = chat(client);
  ASSERT_TRUE(reply) << error::app_error_display(reply.error());
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A forward proxy receives the absolute URL as its request target, not just the path.
  EXPECT_EQ(proxy.requests()[0].target, model.url("/v1/chat/completions"));
  // The model still gets the request exactly once, forwarded by the proxy.
  EXPECT_EQ(model.request_count(), 1u);
}

// The task waiting on the local model is cancelled (its client went away): the exchange ends at
// once and the model sees its connection closed, long before the time limit.
TEST(LlmClient, CancellingTheWaitingTaskClosesTheModelsConnection) {
  FakeHttpServer model;
  FakeReply stall;
  stall.mode = Mode::Stall;
  model.reply_with(stall);
  // A 60-second limit ensures that an end within the two-second waits below comes from
  // cancellation, not from the limit.
  auto client = make(settings_for(model.url("/v1/chat/completions"), 60));
  boost::asio::cancellation_signal signal;
  std::promise<void> ended;
  auto& worker = runtime().context(0);
  // The task runs on the runtime's first context. Its completion handler carries the signal's
  // cancellation slot and fulfils the promise however the task ends.
  boost::asio::co_spawn(
      worker,
      [&]() -> net::Task<void> {
        (void)co_await client.chat(one_user_message("hi"), std::nullopt, "sys");
      },
      boost::asio::bind_cancellation_slot(signal.slot(),
                                          [&](std::exception_ptr) { ended.set_value(); }));
  // Cancel only once the server holds the request, so cancellation cuts an exchange in progress.
  ASSERT_TRUE(testing::eventually([&] { return model.request_count() == 1; }));
  // The signal is emitted from the worker's own context, because an asio cancellation signal must
  // not be used from another thread at the same time.
  boost::asio::post(worker, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  ASSERT_EQ(ended.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(testing::eventually([&] { return model.connections_closed() == 1; }, 2s));
}

// The phrases of the IANA registry; codes it holds as unused, and codes that only one server or a
// draft gives a meaning, have none.
TEST(StatusText, WritesTheCodeAndItsRegisteredPhrase) {
  struct Case {
    unsigned status;
    const char* text;
  } cases[] = {
      {100, "100 Continue"},
      {103, "103 Early Hints"},
      {104, "104 <unknown status code>"},
      {200, "200 OK"},
      {207, "207 Multi-Status"},
      {226, "226 IM Used"},
      {299, "299 <unknown status code>"},
      {306, "306 <unknown status code>"},
      {308, "308 Permanent Redirect"},
      {404, "404 Not Found"},
      {413, "413 Content Too Large"},
      {416, "416 Range Not Satisfiable"},
      {418, "418 <unknown status code>"},
      {421, "421 Misdirected Request"},
      {422, "422 Unprocessable Content"},
      {425, "425 Too Early"},
      {429, "429 Too Many Requests"},
      {444, "444 <unknown status code>"},
      {451, "451 Unavailable For Legal Reasons"},
      {470, "470 <unknown status code>"},
      {499, "499 <unknown status code>"},
      {503, "503 Service Unavailable"},
      {508, "508 Loop Detected"},
      {509, "509 <unknown status code>"},
      {510, "510 Not Extended"},
      {511, "511 Network Authentication Required"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
      {1000, "1000 <unknown status code>"},
  };
  // The number is always written, followed by its phrase or by <unknown status code>, even for 0
  // and 1000.
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text);
}

TEST(DecodeBodyText, FollowsTheCharsetAndTheByteOrderMark) {
  // With no content type, or with an unknown charset, the body is read as UTF-8 and each invalid
  // byte becomes the UTF-8 replacement character. A byte order mark overrides the declared charset
  // and is stripped. Charset names match regardless of case and quoting.
  struct Case {
    std::string body;
    std::optional<std::string_view> content_type;
    std::string text;
  } cases[] = {
      {"plain", std::nullopt, "plain"},
      {"caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain; charset=iso-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain;charset=\"latin1\"", "caf\xC3\xA9"},
      {"\x80", "text/plain; charset=windows-1252", "\xE2\x82\xAC"},
      {"bad\xFF!", std::nullopt, "bad\xEF\xBF\xBD!"},
      {"bad\xFF!", "text/plain; charset=no-such-set", "bad\xEF\xBF\xBD!"},
      {std::string("\xFF\xFEh\0i\0", 6), "text/plain; charset=utf-8", "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), std::nullopt, "hi"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=iso-8859-1", "hi"},
      {std::string("h\0i\0", 4), "text/plain; charset=UTF-16LE", "hi"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text) << c.body;
}

}  // namespace
}  // namespace tarnwick::llm
