/*
 * Tests the proxy server end to end: the parsing of numeric bind addresses, the refusal of a bad
 * bind setting, the startup log line and the failure on a busy port, and then, over both HTTP/1.1
 * and HTTP/2 with prior knowledge, the routing table, the cross-origin layer and the ordered
 * checks on chat-completion bodies. Most tests run a ProxyHarness, whose fake local model and fake
 * remote service let requests complete without real peers. They read the requests_processed value
 * from /stats to tell which requests were counted. One raw-socket test covers a body that ends
 * before its announced length.
 */
#include "server/proxy_server.h"

#include <gtest/gtest.h>

#include "log/capture.h"
#include "server/json_body.h"
#include "support/builders.h"
#include "support/curl_client.h"
#include "support/proxy_harness.h"
#include "support/raw_client.h"

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;
using testing::CurlReply;
using testing::CurlRequest;
using testing::Protocol;
using testing::ProxyHarness;

// The Vary value that every reply must carry exactly once, naming the three request headers the
// cross-origin layer looks at.
constexpr const char* kVary =
    "origin, access-control-request-method, access-control-request-headers";
// The fixed /health body, which is the same for every method on that path.
constexpr const char* kHealth = R"({"service":"tarnwick","status":"healthy","version":"0.1.0"})";

TEST(SocketAddress, AcceptsNumericAddressesOnly) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: refused
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:8080", "[::1]:8080"},
      {"[::]:65535", "[::]:65535"},
      {"localhost:8080", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:", nullptr},
      {"::1:8080", nullptr},
      {"[::1]", nullptr},
      {"127.0.0.01:80", nullptr},
      {"", nullptr},
  };
  // Refused inputs must all fail with one message, and accepted ones must format back to exactly
  // the input text. Host names, a missing or out-of-range port, an unbracketed IPv6 address, a
  // zero-padded octet and the empty string are all refused.
  for (const auto& c : cases) {
    const auto parsed = parse_socket_address(c.text);
    if (c.formatted == nullptr) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(format_socket_address(*parsed), c.formatted);
    }
  }
}

TEST(ProxyServerCreate, RefusesAHostNameAsBindAddress) {
  config::Config config;
  config.server.bind = "localhost:8080";
  const auto made = ProxyServer::create(config);
  ASSERT_FALSE(made);
  // The debug form shows the parser's message wrapped in a configuration validation error.
  EXPECT_EQ(error::app_error_debug(made.error()),
            R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
  config.server.bind = "[::1]:8080";
  // The same configuration with a bracketed IPv6 loopback passes create.
  EXPECT_TRUE(ProxyServer::create(config));
}

TEST(ProxyServerRun, LogsTheConfiguredAddressThenFailsOnAPortInUse) {
  net::asio::io_context context;
  // This listening acceptor holds the port, so the server's own bind on it has to fail.
  net::asio::ip::tcp::acceptor taken(context, {net::asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short port = taken.local_endpoint().port();
  config::Config config;
  config.server.bind = "127.0.0.1:" + std::to_string(port);
  auto made = ProxyServer::create(config);
  ASSERT_TRUE(made);
  log::CaptureSink sink;
  std::optional<error::AppError> failure;
  net::asio::co_spawn(
      context, [&]() -> net::Task<void> { failure = (co_await std::move(*made).run()).error; },
      net::asio::detached);
  // run_for bounds the test at five seconds; the spawned run is expected to fail well within that
  // and set failure.
  context.run_for(5s);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), error::AppErrorKind::Io);
  // rfind at position 0 checks only that the debug text starts with this prefix; the rest of the
  // OS error text is not compared.
  EXPECT_EQ(error::app_error_debug(*failure).rfind("Io(Os { code: 98, kind: AddrInUse", 0), 0u)
      << error::app_error_debug(*failure);
  // The start line, with the configured address, is logged before the bind fails, and it is the
  // only line under this target.
  EXPECT_EQ(sink.messages("tarnwick::server"),
            std::vector<std::string>{"Starting TARNWICK proxy server on 127.0.0.1:" +
                                     std::to_string(port)});
}

TEST(ProxyServerRun, ShowsPortZeroAsConfigured) {
  log::CaptureSink sink;
  ProxyHarness proxy;
  // The log shows the configured port 0, while port() gives the real port, which the harness
  // receives through run's callback.
  EXPECT_EQ(sink.messages("tarnwick::server").at(0),
            "Starting TARNWICK proxy server on 127.0.0.1:0");
  EXPECT_NE(proxy.port(), 0);
}

// Each test gets a fresh ProxyHarness and sends every request over the protocol named by the test
// parameter.
class ProxyServerTest : public ::testing::TestWithParam<Protocol> {
 protected:
  CurlReply send(const std::string& method, const std::string& path,
                 std::optional<std::string> body = std::nullopt,
                 std::vector<std::string> headers = {}) {
    CurlRequest request;
    request.method = method;
    request.url = proxy_.url(path);
    request.body = std::move(body);
    request.headers = std::move(headers);
    request.protocol = GetParam();
    return testing::curl_perform(request);
  }
  // Pulls requests_processed out of the /stats body by text search. 21 is the length of
  // "requests_processed": with its quotes and colon, and the value ends at the next comma. Reading
  // /stats does not change the count: the rejection test reads it between requests and still gets
  // 5 at the end.
  std::string stats_count() {
    const CurlReply stats = send("GET", "/stats");
    const auto at = stats.body.find("\"requests_processed\":");
    return stats.body.substr(at + 21, stats.body.find(',', at) - at - 21);
  }
  // Checks the cross-origin fields that every non-preflight reply carries: a wildcard origin and a
  // single Vary header holding the fixed list.
  static void expect_cors(const CurlReply& reply, const std::string& context) {
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*") << context;
    EXPECT_EQ(reply.count("vary"), 1u) << context;
    EXPECT_EQ(reply.header("vary"), kVary) << context;
  }

  ProxyHarness proxy_;
};

// The name generator turns each parameter into http1 or http2, so the test names show the
// protocol.
INSTANTIATE_TEST_SUITE_P(BothProtocols, ProxyServerTest,
                         ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return testing::protocol_name(info.param); });

TEST_P(ProxyServerTest, RoutesFourPathsForEveryMethodAndAnswersTheRestWith404) {
  const std::string models =
      R"({"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model",)"
      R"("owned_by":"tarnwick"}],"object":"list"})";
  // The /stats body embeds both fake servers' URLs, so it is built at run time; requests_processed
  // is 0 because none of these routed paths is counted.
  const std::string stats = R"({"image_pipeline_enabled":true,"local_llm":")" +
                            proxy_.local_model.url("/v1/chat/completions") +
                            R"(","requests_processed":0,"tool_execution_enabled":true,)"
                            R"("upstream":")" +
                            proxy_.remote.url("") + "\"}";
  struct Case {
    const char* method;
    const char* path;
    long status;
    std::string body;
  } cases[] = {
      {"GET", "/health", 200, kHealth},    {"PUT", "/health", 200, kHealth},
      {"DELETE", "/health", 200, kHealth}, {"POST", "/health?verbose=1", 200, kHealth},
      {"GET", "/v1/models", 200, models},  {"POST", "/v1/models", 200, models},
      {"GET", "/stats", 200, stats},       {"DELETE", "/stats", 200, stats},
      {"GET", "/health/", 404, ""},        {"GET", "/v1/chat/completions/", 404, ""},
      {"POST", "/v1/chat", 404, ""},       {"GET", "/", 404, ""},
  };
  for (const auto& c : cases) {
    const std::string context = std::string(c.method) + " " + c.path;
    // Every request carries a body that the routed paths ignore; the 404 replies have neither a
    // body nor a content type.
    const CurlReply reply = send(c.method, c.path, std::string("ignored body"));
    ASSERT_EQ(reply.code, CURLE_OK) << context << ": " << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, c.status) << context;
    EXPECT_EQ(reply.body, c.body) << context;
    if (c.status == 200) {
      EXPECT_EQ(reply.header("content-type"), "application/json") << context;
    } else {
      EXPECT_FALSE(reply.has("content-type")) << context;
    }
    expect_cors(reply, context);
  }
}

TEST_P(ProxyServerTest, OptionsIsAnsweredByTheCrossOriginLayerOnEveryPath) {
  // OPTIONS with Origin and Access-Control-Request-Method is a preflight. It gets the same answer
  // on a routed path, on /stats and on an unknown path.
  for (const char* path : {"/v1/chat/completions", "/stats", "/nowhere"}) {
    const CurlReply reply =
        send("OPTIONS", path, std::nullopt,
             {"Origin: http://example.test", "Access-Control-Request-Method: POST"});
    ASSERT_EQ(reply.code, CURLE_OK) << path;
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.body, "") << path;
    // Only the cross-origin fields are kept, in arrival order, so the comparison also checks their
    // order and that each appears once.
    std::vector<std::pair<std::string, std::string>> cors;
    for (const auto& header : reply.headers)
      if (header.first.starts_with("access-control-") || header.first == "vary")
        cors.push_back(header);
    EXPECT_EQ(cors, (std::vector<std::pair<std::string, std::string>>{
                        {"access-control-allow-origin", "*"},
                        {"vary", kVary},
                        {"access-control-allow-methods", "GET,POST,OPTIONS"},
                        {"access-control-allow-headers", "*"}}))
        << path;
  }
  // Preflights never reach the handlers: nothing is counted and the local model is never called.
  EXPECT_EQ(stats_count(), "0");
  EXPECT_EQ(proxy_.local_model.request_count(), 0u);
}

TEST_P(ProxyServerTest, RejectsBodiesInTableOrderWithPlainTextUncountedAndUnlogged) {
  const std::string json = "Content-Type: application/json";
  // The smallest body that passes every check. It is used for the accepted-type cases and padded
  // for the size cases.
  const std::string valid = R"({"model":"m","messages":[]})";
  // A well-formed request padded with white space to exactly the limit, and one byte beyond.
  std::string at_limit = valid + std::string(kBodyLimit - valid.size(), ' ');
  // The cases follow the order in which the checks run: content type, then size, then JSON syntax,
  // then deserialization. A body three times the limit with a wrong type still gets 415, so the
  // type is checked before any body is read. at_limit plus one space is kBodyLimit + 1 bytes and
  // gets 413.
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::vector<std::string> headers;
    long status;
    std::string text;  // the whole reply text, or its start when it ends in "…"
  } cases[] = {
      {"GET", std::nullopt, {}, 415, "Expected request with `Content-Type: application/json`"},
      {"POST",
       valid,
       {"Content-Type: text/plain"},
       415,
       "Expected request with `Content-Type: application/json`"},
      {"POST",
       valid,
       {"Content-Type: application/jsonx"},
       415,
       "Expected request with `Content-Type: application/json`"},
      {"POST",
       valid,
       {"Content-Type: json"},
       415,
       "Expected request with `Content-Type: application/json`"},
      {"POST",
       at_limit + " ",
       {json},
       413,
       "Failed to buffer the request body: length limit exceeded"},
      {"POST",
       std::string(3 * kBodyLimit, '{'),
       {"Content-Type: text/html"},
       415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "{\"model\":", {json}, 400, "Failed to parse the request body as JSON: …"},
      {"POST", "not json", {json}, 400, "Failed to parse the request body as JSON: …"},
      {"POST",
       R"({"messages":[]})",
       {json},
       422,
       "Failed to deserialize the JSON body into the target type: missing field `model` at line "
       "1 column 15"},
      {"POST",
       R"({"model":"m","messages":[{"role":"robot","content":"x"}]})",
       {json},
       422,
       "Failed to deserialize the JSON body into the target type: messages[0].role: …"},
      {"POST",
       R"({"model":7,"messages":[]})",
       {json},
       422,
       "Failed to deserialize the JSON body into the target type: model: …"},
  };
  // Rejected bodies must log nothing under the server's target.
  log::CaptureSink sink;
  for (const auto& c : cases) {
    const std::string context = c.method + " " + std::to_string(c.status) + " " + c.text;
    const CurlReply reply = send(c.method, "/v1/chat/completions", c.body, c.headers);
    ASSERT_EQ(reply.code, CURLE_OK) << context << ": " << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, c.status) << context;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << context;
    // A case text that ends in the ellipsis, three bytes in UTF-8, is compared only on its prefix,
    // and the reply must still give a position, as " at line ". The size() - 3 strips those three
    // bytes.
    if (c.text.ends_with("…")) {
      const std::string start = c.text.substr(0, c.text.size() - 3);
      EXPECT_EQ(reply.body.substr(0, start.size()), start) << context << "\n" << reply.body;
      EXPECT_NE(reply.body.find(" at line "), std::string::npos) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.text) << context;
    }
    expect_cors(reply, context);
  }
  EXPECT_TRUE(sink.messages("tarnwick::server").empty());
  // None of the rejected requests was counted.
  EXPECT_EQ(stats_count(), "0");

  // The accepted content types; a body of exactly the limit is read.
  for (const std::string& type :
       {std::string("application/json"), std::string("application/json; charset=utf-8"),
        std::string("Application/JSON"), std::string("application/vnd.api+json")}) {
    // Content-type matching ignores case, allows parameters and accepts a +json suffix; all four
    // of these types reach the model path and get 200.
    const CurlReply reply = send("POST", "/v1/chat/completions", valid, {"Content-Type: " + type});
    EXPECT_EQ(reply.status, 200) << type << ": " << reply.body;
  }
  // at_limit is exactly kBodyLimit bytes and is accepted, where one more byte got 413 above.
  EXPECT_EQ(send("POST", "/v1/chat/completions", at_limit, {json}).status, 200);
  // The four accepted types plus the at-limit request make five counted requests.
  EXPECT_EQ(stats_count(), "5");
}

TEST(ProxyServerHttp1, BodyCutShortIsRejectedAsATransportFailure) {
  ProxyHarness proxy;
  testing::RawClient client(proxy.port());
  // Content-Length promises 100 bytes, but only the 9 bytes of {"model": are sent.
  ASSERT_TRUE(client.send(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{\"model\":"));
  ::shutdown(client.fd(), SHUT_WR);  // the body ends early; the reply can still be read
  const std::string reply = client.read_all();
  // A short body is reported as a transport failure, 400 with the buffering error text, not as a
  // JSON parse error.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with(
      "\r\n\r\nFailed to buffer the request body: error reading a body from connection"))
      << reply;
}

}  // namespace
}  // namespace tarnwick::server
