#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "log/capture.h"
#include "server/chat_handler.h"
#include "support/builders.h"
#include "support/curl_client.h"
#include "support/proxy_harness.h"
#include "support/raw_client.h"

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::FakeReply;
using testing::chat_body;
using testing::CurlReply;
using testing::CurlRequest;
using testing::Protocol;
using testing::ProxyHarness;

constexpr const char* kJson = "Content-Type: application/json";

std::string stats_count(const std::string& stats_body) {
  const auto at = stats_body.find("\"requests_processed\":");
  return stats_body.substr(at + 21, stats_body.find(',', at) - at - 21);
}

class ChatTest : public ::testing::TestWithParam<Protocol> {
 protected:
  explicit ChatTest(const std::function<void(config::Config&)>& adjust = {}) : proxy_(adjust) {}

  CurlRequest chat(std::string body, std::vector<std::string> headers = {kJson}) {
    CurlRequest request = testing::json_post(proxy_.url(), std::move(body), GetParam());
    request.headers = std::move(headers);
    return request;
  }
  CurlReply perform(const CurlRequest& request) { return testing::curl_perform(request); }
  std::string count() {
    CurlRequest request;
    request.url = proxy_.url("/stats");
    request.protocol = GetParam();
    return stats_count(testing::curl_perform(request).body);
  }

  ProxyHarness proxy_;
};

INSTANTIATE_TEST_SUITE_P(BothProtocols, ChatTest,
                         ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return testing::protocol_name(info.param); });

TEST(TakeAuthorization, KeepsOnlyTheFirstValueOfVisibleAsciiSpaceAndTab) {
  struct Case {
    net::Headers headers;
    std::optional<std::string> taken;
  } cases[] = {
      {{{"authorization", "Bearer abc"}}, "Bearer abc"},
      {{{"authorization", "Bearer\ta b~"}}, "Bearer\ta b~"},
      {{{"authorization", ""}}, ""},
      {{{"authorization", "Bearer a\x7f"}}, std::nullopt},
      {{{"authorization", "Bearer \xc3\xa9"}}, std::nullopt},
      {{{"authorization", "Bearer \x01"}}, std::nullopt},
      {{{"authorization", "first"}, {"authorization", "second"}}, "first"},
      {{{"authorization", "bad\x80"}, {"authorization", "good"}}, std::nullopt},
      {{{"x-other", "v"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(take_authorization(c.headers), c.taken);
}

TEST_P(ChatTest, ForwardsItsOwnWritingOfTheRecordWithProcessedMessages) {
  const std::string body =
      R"({"stop":null,"model":"gpt-x","extra_key":{"a":1},"messages":[{"role":"system",)"
      R"("content":"be brief","name":null},{"role":"user","content":[{"type":"text","text":)"
      R"("hello"},{"type":"image_url","image_url":{"url":"a.png"}},{"type":"text","text":"world"}]}],)"
      R"("temperature":0.5,"tools":[{"type":"function","function":{"name":"f","description":"d",)"
      R"("parameters":{"zeta":1,"alpha":{"y":2,"b":[{"d":1,"c":2}]}}}}],"tool_choice":"auto",)"
      R"("max_tokens":100,"stream":false})";
  log::CaptureSink sink;
  const CurlReply reply = perform(chat(body, {kJson, "Authorization: Bearer sk-1"}));
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");

  const auto sent = proxy_.remote.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/chat/completions");
  EXPECT_EQ(sent[0].body,
            R"({"model":"gpt-x","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"hello\nworld"}],"temperature":0.5,"max_tokens":100,)"
            R"("stream":false,"tools":[{"type":"function","function":{"name":"f",)"
            R"("description":"d","parameters":{"alpha":{"b":[{"c":2,"d":1}],"y":2},"zeta":1}}}],)"
            R"("tool_choice":"auto"})");
  EXPECT_EQ(net::find_header(sent[0].headers, "content-type"), "application/json");
  EXPECT_EQ(net::find_header(sent[0].headers, "authorization"), "Bearer sk-1");

  const auto lines = sink.messages("tarnwick::server");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Chat completion request: model=gpt-x, messages=2, stream=false"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Intent: ARCHITECTURE, Route: remote_only, Local: false"),
            lines.end());
  EXPECT_EQ(count(), "1");
}

TEST_P(ChatTest, PassesOnTheAuthorizationOnlyWhenItIsPrintable) {
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> forwarded;
  } cases[] = {
      {{"authorization: Bearer one", "Authorization: Bearer two"}, "Bearer one"},
      {{"AUTHORIZATION: Bearer caps"}, "Bearer caps"},
      {{std::string("Authorization: Bearer a\x7f")}, std::nullopt},
      {{std::string("Authorization: Bearer \xc3\xa9"), "Authorization: Bearer later"},
       std::nullopt},
      {{"Authorization;"}, ""},  // curl's way of sending an empty value
      {{}, std::nullopt},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> headers = c.headers;
    headers.push_back(kJson);
    const CurlReply reply = perform(chat(chat_body("design a cache"), headers));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto sent = proxy_.remote.requests();
    ASSERT_EQ(sent.size(), ++n);
    std::vector<std::string> values;
    for (const auto& [name, value] : sent.back().headers)
      if (name == "authorization") values.push_back(value);
    if (c.forwarded) {
      EXPECT_EQ(values, std::vector<std::string>{*c.forwarded});
    } else {
      EXPECT_TRUE(values.empty()) << values.front();
    }
  }
}

TEST_P(ChatTest, RelaysRemoteStatusBodyAndRequestIdUnderJsonContentType) {
  FakeReply refusal = FakeReply::json(R"({"error":{"message":"bad key"}})", 401);
  refusal.headers = {{"Content-Type", "text/html"},
                     {"X-Request-Id", "req-\xc3\xa9-1"},
                     {"X-Request-Id", "req-2"},
                     {"X-Other", "not relayed"}};
  proxy_.remote.reply_with(refusal);
  const CurlReply reply = perform(chat(chat_body("design a cache")));
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, R"({"error":{"message":"bad key"}})");
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.count("x-tarnwick-request-id"), 1u);
  EXPECT_EQ(reply.header("x-tarnwick-request-id"), "req-\xc3\xa9-1");
  EXPECT_FALSE(reply.has("x-other"));
  EXPECT_FALSE(reply.has("x-request-id"));
  EXPECT_EQ(reply.header("access-control-allow-origin"), "*");

  proxy_.remote.reply_with(FakeReply::json("{}"));
  EXPECT_FALSE(perform(chat(chat_body("design a cache"))).has("x-tarnwick-request-id"));
}

// Only a valid field value of at most 256 bytes is relayed; any other leaves the header out
// and the good answer still arrives, promptly, on both protocols.
TEST_P(ChatTest, RelaysOnlyAValidRequestIdOfAtMost256Bytes) {
  struct Case {
    const char* name;
    std::string id;                      // as the remote sends it
    std::optional<std::string> relayed;  // what the client gets
  };
  const Case cases[] = {
      {"256 bytes", std::string(256, 'a'), std::string(256, 'a')},
      {"257 bytes", std::string(257, 'a'), std::nullopt},
      {"65,500 bytes", std::string(65500, 'a'), std::nullopt},
      {"bare CR", "a\rSet-Cookie: injected=1", std::nullopt},
      {"CR LF: a field of its own", "a\r\nSet-Cookie: injected=1", "a"},
      {"control byte", std::string("a\x01b"), std::nullopt},
      {"DEL",
       "a\x7f"
       "b",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = R"({"ok":true})";
    FakeReply raw;
    raw.mode = FakeReply::Mode::Raw;
    raw.body = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Request-Id: " + c.id +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    proxy_.remote.reply_with(raw);
    CurlRequest request = chat(chat_body("design a cache"));
    request.timeout = 10s;
    const CurlReply reply = perform(request);
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, body);
    EXPECT_EQ(reply.has("x-tarnwick-request-id"), c.relayed.has_value());
    if (c.relayed) {
      EXPECT_EQ(reply.header("x-tarnwick-request-id"), *c.relayed);
    }
    EXPECT_FALSE(reply.has("set-cookie"));
  }
}

// A client's model name of any size costs a log line of bounded length.
TEST_P(ChatTest, LogsALongModelNameCut) {
  log::CaptureSink sink;
  std::string body = R"({"model":")" + std::string(1024 * 1024, 'm') +
                     R"(","messages":[{"role":"user","content":"design a cache"}]})";
  ASSERT_EQ(perform(chat(std::move(body))).status, 200);
  bool found = false;
  for (const std::string& line : sink.messages("tarnwick::server")) {
    if (!line.starts_with("Chat completion request: ")) continue;
    found = true;
    EXPECT_LT(line.size(), 400u);
    EXPECT_NE(line.find("m\u2026(1048576 bytes), messages=1, stream=false"), std::string::npos);
  }
  EXPECT_TRUE(found);
}

TEST_P(ChatTest, AnswersLocalOnlyRequestsItselfWithTheConfiguredModel) {
  proxy_.local_model.reply_with(testing::verdict_reply("SHELL", "0.95"));
  for (const char* text : {"list the src files and count them", "thanks"}) {
    log::CaptureSink sink;
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const CurlReply reply = perform(chat(chat_body(text)));
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    const auto at = reply.body.find("\"created\":");
    ASSERT_NE(at, std::string::npos) << reply.body;
    const long long created = std::stoll(reply.body.substr(at + 10));
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
    EXPECT_EQ(reply.body,
              local_reply_body("qwen2-vl-7b-instruct-q4_k_m", static_cast<std::uint64_t>(created)));
    const auto lines = sink.messages("tarnwick::server");
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "Intent: SHELL, Route: local_only, Local: true"),
        lines.end());
    const bool suggested = std::string_view(text).starts_with("list");
    EXPECT_EQ(
        std::find(lines.begin(), lines.end(), "Pre-executing 2 local commands") != lines.end(),
        suggested)
        << text;
    if (!suggested) {
      for (const auto& line : lines) EXPECT_FALSE(line.starts_with("Pre-executing")) << line;
    }
  }
  EXPECT_EQ(proxy_.remote.request_count(), 0u);
  EXPECT_EQ(local_reply_body("m\"\\", 7),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":)"
            R"("Task handled locally by TARNWICK.","role":"assistant"}}],"created":7,)"
            R"("id":"tarnwick-local","model":"m\"\\","object":"chat.completion","usage":)"
            R"({"completion_tokens":5,"prompt_tokens":10,"total_tokens":15}})");
}

TEST_P(ChatTest, CountsAnEmptyMessageListAndLetsThePipelineRouteIt) {
  const CurlReply reply = perform(chat(R"({"model":"m","messages":[]})"));
  EXPECT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(count(), "1");
  EXPECT_EQ(proxy_.local_model.request_count(), 0u);
}

TEST_P(ChatTest, StreamsTheRemoteBytesUnderEventStreamHeaders) {
  FakeReply events;
  events.mode = FakeReply::Mode::Chunked;
  events.status = 203;  // any status in 200-299 is relayed under 200
  events.headers = {{"Content-Type", "application/json"}, {"X-Request-Id", "r-1"}};
  events.chunks = {"data: {\"a\":1}\n\n", ": comment\n", "data: [DONE]\n\n"};
  events.interval = 10ms;
  proxy_.remote.reply_with(events);
  log::CaptureSink sink;
  const std::string body =
      R"({"model":"gpt-x","extra":1,"messages":[{"role":"user","content":[{"type":"text",)"
      R"("text":"list files"}]}],"stream":true})";
  const CurlReply reply = perform(chat(body, {kJson, "Authorization: Bearer s"}));
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "data: {\"a\":1}\n\n: comment\ndata: [DONE]\n\n");
  std::vector<std::string> names;
  for (const auto& [name, value] : reply.headers)
    if (name != "date" && name != "transfer-encoding") names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "cache-control", "x-accel-buffering",
                                             "access-control-allow-origin", "vary"}));
  EXPECT_EQ(reply.header("content-type"), "text/event-stream");
  EXPECT_EQ(reply.header("cache-control"), "no-cache");
  EXPECT_EQ(reply.header("x-accel-buffering"), "no");
  EXPECT_FALSE(reply.has("x-tarnwick-request-id"));

  const auto sent = proxy_.remote.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"model":"gpt-x","messages":[{"role":"user","content":[{"type":"text",)"
            R"("text":"list files"}]}],"stream":true})");
  EXPECT_EQ(net::find_header(sent[0].headers, "authorization"), "Bearer s");
  EXPECT_EQ(proxy_.local_model.request_count(), 0u);
  const auto lines = sink.messages("tarnwick::server");
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Chat completion request: model=gpt-x, messages=1, stream=true"});
  EXPECT_EQ(count(), "1");
}

// A remote stream whose end comes with its last bytes, its chunks of every size, ends the
// relayed stream with those bytes.
TEST_P(ChatTest, StreamEndingWithItsLastChunkIsRelayedWhole) {
  FakeReply events;
  events.mode = FakeReply::Mode::Chunked;
  events.headers = {{"Content-Type", "text/event-stream"}};
  std::string expected;
  for (const std::size_t size : {3u, 40000u, 70000u, 1u, 5000u}) {
    events.chunks.push_back(std::string(size, static_cast<char>('a' + events.chunks.size())));
    expected += events.chunks.back();
  }
  proxy_.remote.reply_with(events);
  for (int i = 0; i < 3; ++i) {
    const CurlReply reply = perform(chat(chat_body("hi", testing::kStreamed)));
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_TRUE(reply.body == expected) << "got " << reply.body.size() << " bytes";
  }
  if (GetParam() != Protocol::Http1) return;
  // The connection that carried such a stream serves the next request.
  testing::RawClient client(proxy_.port());
  const std::string body = chat_body("hi", testing::kStreamed);
  ASSERT_TRUE(
      client.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
                  "Content-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body));
  const std::string streamed = client.read_until("\r\n0\r\n\r\n", 5s);
  EXPECT_TRUE(streamed.ends_with("\r\n0\r\n\r\n")) << streamed.size() << " bytes";
  ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(client.read_until("\r\n\r\n", 5s).starts_with("HTTP/1.1 200 OK\r\n"));
}

// A remote error status on the streaming road reaches the client as that status, the way the
// forwarding road relays it, not as an event stream that no client would read as a failure.
TEST_P(ChatTest, StreamingRequestGetsARemoteErrorStatusRelayedAsTheForwardingRoadDoes) {
  FakeReply refusal = FakeReply::json(R"({"error":{"message":"Incorrect API key"}})", 401);
  refusal.headers = {{"Content-Type", "text/html"}, {"X-Request-Id", "req-7"}};
  FakeReply failure;
  failure.mode = FakeReply::Mode::Chunked;
  failure.status = 500;
  failure.chunks = {R"({"error":)", R"({"message":"overloaded"}})"};
  failure.interval = 10ms;
  struct Case {
    FakeReply reply;
    unsigned status;
    std::string body;
    std::optional<std::string> request_id;
  } cases[] = {
      {refusal, 401, R"({"error":{"message":"Incorrect API key"}})", "req-7"},
      {failure, 500, R"({"error":{"message":"overloaded"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    proxy_.remote.reply_with(c.reply);
    const CurlReply reply = perform(chat(chat_body("hi", testing::kStreamed)));
    ASSERT_EQ(reply.code, CURLE_OK) << c.status;
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.has("x-tarnwick-request-id"), c.request_id.has_value());
    if (c.request_id) {
      EXPECT_EQ(reply.header("x-tarnwick-request-id"), *c.request_id);
    }
    EXPECT_FALSE(reply.has("cache-control"));
    EXPECT_FALSE(reply.has("x-accel-buffering"));
  }
  const auto sent = proxy_.remote.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].body.find(R"("stream":true)"), std::string::npos);
  EXPECT_EQ(proxy_.local_model.request_count(), 0u);
  EXPECT_EQ(count(), "2");
}

// Configured addresses may carry credentials: no reply and no log line shows a password or a query,
// while the call still goes to the address as configured.
TEST_P(ChatTest, UnreachableRemoteGivesTheUpstreamErrorReplyOnBothRoadsWithoutSecrets) {
  ProxyHarness secret([](config::Config& config) {
    config.server.upstream_url = "http://user:secret@127.0.0.1:1/v1?key=abc";
    config.llm.endpoint = "http://model:hidden@127.0.0.1:1/v1/chat/completions?token=xyz";
  });
  log::CaptureSink sink;
  for (const std::string_view extra : {std::string_view(), testing::kStreamed}) {
    CurlRequest request = chat(chat_body("design a cache", extra));
    request.url = secret.url("/v1/chat/completions");
    const CurlReply reply = perform(request);
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 502) << extra;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_TRUE(reply.body.starts_with(
        R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"))
        << reply.body;
    EXPECT_NE(reply.body.find("for url (http://user:***@127.0.0.1:1/v1)"), std::string::npos)
        << reply.body;
  }
  CurlRequest stats;
  stats.url = secret.url("/stats");
  stats.protocol = GetParam();
  const std::string stats_body = perform(stats).body;
  EXPECT_NE(stats_body.find(R"("upstream":"http://user:***@127.0.0.1:1/v1")"), std::string::npos)
      << stats_body;
  EXPECT_NE(stats_body.find(R"("local_llm":"http://model:***@127.0.0.1:1/v1/chat/completions")"),
            std::string::npos)
      << stats_body;

  bool local_model_failure_logged = false;
  for (const auto& event : sink.events()) {
    for (const char* secret_text : {"secret", "key=abc", "hidden", "token=xyz"})
      EXPECT_EQ(event.message.find(secret_text), std::string::npos) << event.message;
    local_model_failure_logged |= event.message.find("model:***@127.0.0.1:1") != std::string::npos;
  }
  EXPECT_TRUE(local_model_failure_logged);

  // The call goes to the address as configured, query and all.
  ProxyHarness with_query([this](config::Config& config) {
    config.server.upstream_url = proxy_.remote.url("/v1?key=abc");
  });
  CurlRequest request = chat(chat_body("design a cache"));
  request.url = with_query.url("/v1/chat/completions");
  EXPECT_EQ(perform(request).status, 200);
  const auto sent = proxy_.remote.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1?key=abc/chat/completions");
}

TEST_P(ChatTest, RemoteBodyThatBreaksOffGivesTheReadFailure) {
  FakeReply broken;
  broken.mode = FakeReply::Mode::BreakOff;
  broken.chunks = {"{\"partial\":"};
  proxy_.remote.reply_with(broken);
  const CurlReply reply = perform(chat(chat_body("design a cache")));
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 502);
  EXPECT_TRUE(reply.body.starts_with(
      R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to read upstream response: )"))
      << reply.body;
}

TEST_P(ChatTest, RemoteStreamBreakingOffAbortsTheClientReply) {
  FakeReply broken;
  broken.mode = FakeReply::Mode::BreakOff;
  broken.chunks = {"data: 1\n\n", "data: 2\n\n"};
  broken.interval = 20ms;
  proxy_.remote.reply_with(broken);
  const CurlReply reply = perform(chat(chat_body("hi", testing::kStreamed)));
  EXPECT_NE(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
  const std::string sent = "data: 1\n\ndata: 2\n\n";
  if (GetParam() == Protocol::Http1) {
    EXPECT_EQ(reply.body, sent);
  } else {
    // The reset follows the last DATA frame at once; curl drops data it has not handed on when
    // both arrive in one read, so only a prefix is certain.
    EXPECT_EQ(sent.substr(0, reply.body.size()), reply.body);
  }
}

TEST_P(ChatTest, ClientGoingAwayCancelsTheRemoteTransfer) {
  FakeReply endless;
  endless.mode = FakeReply::Mode::Forever;
  endless.chunks = {"data: tick\n\n"};
  endless.interval = 5ms;
  proxy_.remote.reply_with(endless);
  CurlRequest request = chat(chat_body("hi", testing::kStreamed));
  std::size_t received = 0;
  request.on_data = [&](std::string_view piece) {
    received += piece.size();
    return received < 100;
  };
  EXPECT_EQ(perform(request).code, CURLE_WRITE_ERROR);
  EXPECT_TRUE(testing::eventually([&] { return proxy_.remote.connections_closed() == 1; }, 5s));
}

TEST_P(ChatTest, SlowClientKeepsWhatIsBufferedBounded) {
  FakeReply endless;
  endless.mode = FakeReply::Mode::Forever;
  endless.chunks = {std::string(16 * 1024, 'x')};
  proxy_.remote.reply_with(endless);
  CurlRequest request = chat(chat_body("hi", testing::kStreamed));
  std::size_t received = 0;
  testing::read_slowly(request, received, 1500ms);
  perform(request);
  // The remote could have sent gigabytes in that time; only socket buffers and the bounded
  // relay stand between what it wrote and what the client read.
  EXPECT_LT(proxy_.remote.body_bytes_written(), received + 48u * 1024 * 1024)
      << "client read " << received;
  EXPECT_TRUE(testing::eventually([&] { return proxy_.remote.connections_closed() == 1; }, 5s));
}

class ShortTimeLimitChatTest : public ChatTest {
 protected:
  ShortTimeLimitChatTest()
      : ChatTest([](config::Config& config) { config.server.upstream_timeout_secs = 1; }) {}
};

INSTANTIATE_TEST_SUITE_P(BothProtocols, ShortTimeLimitChatTest,
                         ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return testing::protocol_name(info.param); });

TEST_P(ShortTimeLimitChatTest, TimeLimitCoversTheRelayedStream) {
  FakeReply endless;
  endless.mode = FakeReply::Mode::Forever;
  endless.chunks = {"data: tick\n\n"};
  endless.interval = 50ms;
  proxy_.remote.reply_with(endless);
  const auto start = std::chrono::steady_clock::now();
  const CurlReply reply = perform(chat(chat_body("hi", testing::kStreamed)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_NE(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 4s);
  EXPECT_GE(reply.body.size(), 5 * std::string("data: tick\n\n").size());
  EXPECT_EQ(reply.body.size() % std::string("data: tick\n\n").size(), 0u);
}

TEST_P(ChatTest, CounterCountsConcurrentRequestsAndStatsSeesRealValues) {
  proxy_.local_model.reply_with(testing::verdict_reply("SHELL", "0.95"));
  constexpr int kClients = 8;
  constexpr int kEach = 6;
  std::atomic<bool> done{false};
  std::vector<unsigned long long> seen;
  std::thread reader([&] {
    while (!done) {
      CurlRequest request;
      request.url = proxy_.url("/stats");
      request.protocol = GetParam();
      const auto reply = testing::curl_perform(request);
      if (reply.status == 200) seen.push_back(std::stoull(stats_count(reply.body)));
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        // Every third request is rejected before its body is read and is not counted.
        const bool rejected = (i + j) % 3 == 0;
        const CurlReply reply = perform(chat(rejected ? "{" : chat_body("list src"), {kJson}));
        ok += reply.status == (rejected ? 400 : 200);
      }
    });
  }
  for (auto& t : clients) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(ok, kClients * kEach);
  int expected = 0;
  for (int i = 0; i < kClients; ++i)
    for (int j = 0; j < kEach; ++j) expected += (i + j) % 3 != 0;
  EXPECT_EQ(count(), std::to_string(expected));
  ASSERT_FALSE(seen.empty());
  for (std::size_t k = 1; k < seen.size(); ++k) EXPECT_LE(seen[k - 1], seen[k]);
  EXPECT_LE(seen.back(), static_cast<unsigned long long>(expected));
}

}  // namespace
}  // namespace tarnwick::server
