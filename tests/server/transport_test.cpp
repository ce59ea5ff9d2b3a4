/*
 * Tests the HTTP transport under a scripted handler. Behaviour shared by both protocols runs over
 * HTTP/1.1 and over HTTP/2 with prior knowledge, and behaviour specific to one protocol is checked
 * on the raw bytes. TestHandler records each request it sees and picks its behaviour by path:
 * echoing a body under a size limit, listing the headers, streaming from a ScriptedStream, waiting
 * on a timer, or returning header fields that cannot be written. ScriptedStream and the test share
 * one StreamScript, whose atomics show how far the server pulled the stream, whether it cancelled
 * the stream and whether it destroyed it. The last test runs the listener directly on a socket
 * that was never set listening.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <optional>
#include <thread>

#include "log/capture.h"
#include "server/http2_connection.h"
#include "server/listener.h"
#include "support/curl_client.h"
#include "support/fake_http_server.h"
#include "support/raw_client.h"
#include "test_server.h"

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;
using testing::CurlReply;
using testing::CurlRequest;
using testing::Protocol;
using testing::RawClient;
using testing::TestServer;

// What a streamed reply does, and what the server did with it.
struct StreamScript {
  std::size_t chunk_size = 4;
  std::size_t chunks = 3;  // 0: without end
  std::chrono::milliseconds interval{0};
  bool fail_after_chunks = false;    // end with an error instead of the clean end
  bool empty_between = false;        // an empty chunk before every other one
  bool silent_after_chunks = false;  // then nothing more until cancelled
  // Summed as chunks are handed out, so a test can bound how far the server read ahead of the
  // client.
  std::atomic<std::size_t> bytes_pulled{0};
  // Set by the stream's destructor, so a test can wait until the server has dropped the stream.
  std::atomic<bool> destroyed{false};
  // Set by cancel(); next() reads it to end with an error instead of the clean end.
  std::atomic<bool> cancelled{false};
};

// A body stream that follows the shared script, handing out chunks of chunk_size copies of one
// letter per chunk.
class ScriptedStream final : public net::BodyStream {
 public:
  explicit ScriptedStream(std::shared_ptr<StreamScript> script) : script_(std::move(script)) {}
  ~ScriptedStream() override { script_->destroyed = true; }

  // Each call first waits interval, if one is set. After `chunks` chunks (never, when chunks is 0)
  // the stream ends: first with the silent wait if asked, then with an error if cancelled or
  // fail_after_chunks, otherwise with nullopt for the clean end. With empty_between, each real
  // chunk is preceded by one empty string.
  net::Task<std::expected<std::optional<std::string>, net::HttpError>> next() override {
    if (script_->interval.count() > 0) {
      net::asio::steady_timer timer(co_await net::asio::this_coro::executor);
      timer.expires_after(script_->interval);
      co_await timer.async_wait(net::asio::use_awaitable);
    }
    if (script_->chunks != 0 && sent_ == script_->chunks) {
      if (script_->silent_after_chunks && !script_->cancelled) {
        // The one-minute timer stands for the silence. cancel() cancels it, and as_tuple keeps the
        // aborted wait from throwing, so the cancelled check below runs.
        silence_.emplace(co_await net::asio::this_coro::executor, std::chrono::minutes(1));
        co_await silence_->async_wait(net::asio::as_tuple(net::asio::use_awaitable));
        silence_.reset();
      }
      if (script_->cancelled)
        co_return std::unexpected(net::HttpError{net::HttpError::Kind::Body, "", "cancelled", {}});
      if (script_->fail_after_chunks)
        co_return std::unexpected(net::HttpError{net::HttpError::Kind::Body, "", "broken", {}});
      co_return std::nullopt;
    }
    if (script_->empty_between && !gave_empty_) {
      gave_empty_ = true;
      co_return std::string();
    }
    gave_empty_ = false;
    // The letter follows the chunk's index: with chunk_size 4, chunk 0 is "aaaa" and chunk 1 is
    // "bbbb", and the 27th chunk, sent_ 26, wraps back to 'a'.
    std::string chunk(script_->chunk_size, static_cast<char>('a' + sent_ % 26));
    ++sent_;
    script_->bytes_pulled += chunk.size();
    co_return chunk;
  }

  // May run while next() is suspended in the silent wait; cancelling the timer wakes it at once
  // instead of after a minute.
  void cancel() override {
    script_->cancelled = true;
    if (silence_) silence_->cancel();
  }

 private:
  std::shared_ptr<StreamScript> script_;
  std::optional<net::asio::steady_timer> silence_;
  std::size_t sent_ = 0;
  bool gave_empty_ = false;
};

// /echo reads the body; /headers lists the headers it got; /stream streams per the script; any
// other path answers "ok" without reading the body.
class TestHandler final : public net::Handler {
 public:
  // Shared with every ScriptedStream this handler makes, so a test sets it up before requests
  // arrive and reads its counters afterwards.
  std::shared_ptr<StreamScript> script = std::make_shared<StreamScript>();
  // The size limit passed to read_body on /echo.
  std::size_t limit = 1024;
  std::atomic<int> waits_started{0};
  std::atomic<int> waits_cancelled{0};
  std::atomic<int> waits_ended{0};

  // Records the request under the lock before choosing by path, so seen() includes requests whose
  // body later fails.
  net::Task<net::Response> handle(net::Request& request) override {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({request.method, request.target, request.path, request.headers});
    }
    net::Response response;
    response.headers.emplace_back("content-type", "text/plain");
    if (request.path == "/echo") {
      auto body = co_await request.read_body(limit);
      if (body) {
        response.body = std::move(*body);
      } else {
        // Any body error other than TooLarge is reported as a transport failure with 400.
        response.status = body.error() == net::BodyError::TooLarge ? 413 : 400;
        response.body = std::string(response.status == 413 ? "too large" : "transport");
      }
      std::lock_guard lock(mutex_);
      // Only /echo records a result, so a test can wait on body_results for the outcome of a body
      // read.
      body_results_.push_back(response.status);
    } else if (request.path == "/headers") {
      std::string list;
      for (const auto& [name, value] : request.headers) list += name + "=" + value + "\n";
      response.body = std::move(list);
    } else if (request.path == "/stream") {
      // With a stream as the body, the server pulls chunks until the stream ends, fails or is
      // cancelled.
      response.body = std::make_unique<ScriptedStream>(script);
    } else if (request.path == "/wait") {
      // Waits as a handler waits on a peer; counts how the wait ended.
      struct Ended {
        std::atomic<int>& count;
        ~Ended() { ++count; }
      } ended{waits_ended};
      ++waits_started;
      net::asio::steady_timer timer(co_await net::asio::this_coro::executor, 30s);
      // as_tuple yields the error code instead of throwing, so a cancelled wait can be counted.
      auto [ec] = co_await timer.async_wait(net::asio::as_tuple(net::asio::use_awaitable));
      if (ec == net::asio::error::operation_aborted) ++waits_cancelled;
      co_await timer.async_wait(net::asio::as_tuple(net::asio::use_awaitable));  // throws now
      response.body = std::string("waited");
    } else if (request.path == "/bad-fields") {
      // The CR LF value would forge a second header line, and the lone CR and the NUL cannot be
      // written in a field either; x-ok is the control field that must still go out.
      response.headers.emplace_back("x-split", "a\r\nset-cookie: injected=1");
      response.headers.emplace_back("x-cr", "a\rb");
      response.headers.emplace_back("x-nul", std::string("a\0b", 3));
      response.headers.emplace_back("x-ok", "fine");
      response.body = std::string("ok");
    } else if (request.path == "/huge-field") {
      // A single 70000-byte field value, which the HTTP/2 test expects the session to be unable to
      // send.
      response.headers.emplace_back("x-huge", std::string(70000, 'a'));
      response.body = std::string("ok");
    } else {
      response.body = std::string("ok");
    }
    co_return response;
  }

  struct Seen {
    std::string method, target, path;
    net::Headers headers;
  };
  // Returns a copy under the lock, because the handler runs on the server's threads.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<unsigned> body_results() const {
    std::lock_guard lock(mutex_);
    return body_results_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<unsigned> body_results_;
};

class TransportTest : public ::testing::TestWithParam<Protocol> {
 protected:
  // Takes the request by value and sets its protocol from the test parameter.
  CurlReply perform(CurlRequest request) {
    request.protocol = GetParam();
    return testing::curl_perform(request);
  }
};

INSTANTIATE_TEST_SUITE_P(BothProtocols, TransportTest,
                         ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return testing::protocol_name(info.param); });

TEST_P(TransportTest, TurnsRequestIntoMethodTargetPathAndLowerCaseHeaders) {
  auto handler = std::make_shared<TestHandler>();
  TestServer server(handler);
  CurlRequest request;
  request.method = "PUT";
  request.url = server.url("/echo?x=1&y=2");
  // Two fields whose names differ only in case must reach the handler as two lower-cased entries,
  // with their values unchanged and in order.
  request.headers = {"X-Custom-Thing: Value One", "x-custom-thing: second"};
  request.body = "payload bytes";
  const CurlReply reply = perform(request);
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.http_version,
            GetParam() == Protocol::Http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "payload bytes");
  EXPECT_EQ(reply.header("content-type"), "text/plain");
  // 13 is the length of "payload bytes".
  EXPECT_EQ(reply.header("content-length"), "13");
  EXPECT_FALSE(reply.header("date").empty());

  const auto seen = handler->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/echo?x=1&y=2");
  EXPECT_EQ(seen[0].path, "/echo");
  std::vector<std::string> custom;
  for (const auto& [name, value] : seen[0].headers)
    if (name == "x-custom-thing") custom.push_back(value);
  EXPECT_EQ(custom, (std::vector<std::string>{"Value One", "second"}));
}

TEST_P(TransportTest, HeaderValuesWithDelAndHighBytesReachTheHandlerUnchanged) {
  auto handler = std::make_shared<TestHandler>();
  TestServer server(handler);
  CurlRequest request;
  request.url = server.url("/headers");
  // The literal is split so that the hex escape \x7f does not swallow the following b, which is a
  // hex digit. DEL and bytes above 0x7f must pass through unchanged, and the two Authorization
  // values arrive in the order they were sent.
  request.headers = {std::string("Authorization: Bearer a\x7f"
                                 "b"),
                     std::string("Authorization: Bearer \xc3\xa9\xff"), "X-Ok: fine"};
  const CurlReply reply = perform(request);
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(std::string("authorization=Bearer a\x7f"
                                        "b\n") +
                            "authorization=Bearer \xc3\xa9\xff\n"),
            std::string::npos)
      << reply.body;
  EXPECT_NE(reply.body.find("x-ok=fine\n"), std::string::npos);
}

TEST_P(TransportTest, BodyLimitHoldsWhetherAnnouncedOrFoundWhileReading) {
  auto handler = std::make_shared<TestHandler>();
  handler->limit = 1000;
  TestServer server(handler);
  struct Case {
    std::size_t size;
    bool chunked;
    long status;
  } cases[] = {{1000, false, 200}, {1001, false, 413}, {1000, true, 200}, {5000, true, 413}};
  for (const auto& c : cases) {
    CurlRequest request;
    request.method = "POST";
    request.url = server.url("/echo");
    request.body = std::string(c.size, 'z');
    // Without a length curl sends chunks on HTTP/1.1 and plain DATA frames on HTTP/2.
    if (c.chunked) request.headers = {"Transfer-Encoding: chunked"};
    // An empty Content-Length: line makes curl leave out its own length header, so on HTTP/2 the
    // body goes out in DATA frames with no announced size.
    if (c.chunked && GetParam() == Protocol::Http2) request.headers = {"Content-Length:"};
    const CurlReply reply = perform(request);
    ASSERT_EQ(reply.code, CURLE_OK) << c.size << " " << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, c.status) << c.size << (c.chunked ? " chunked" : "");
    if (c.status == 200) {
      EXPECT_EQ(reply.body.size(), c.size);
    }
  }
}

TEST_P(TransportTest, StreamedBodyArrivesWholeAndInOrder) {
  auto handler = std::make_shared<TestHandler>();
  handler->script->chunks = 30;
  handler->script->chunk_size = 1000;
  handler->script->empty_between = true;  // must neither end nor stall the reply
  TestServer server(handler);
  CurlRequest request;
  request.url = server.url("/stream");
  const CurlReply reply = perform(request);
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  // 30 chunks of 1000 bytes; the empty chunks add nothing.
  ASSERT_EQ(reply.body.size(), 30000u);
  for (std::size_t i = 0; i < 30; ++i)
    EXPECT_EQ(reply.body[i * 1000], static_cast<char>('a' + i % 26)) << i;
  // A streamed body has no known length, so the reply carries no content-length.
  EXPECT_FALSE(reply.has("content-length"));
  // Once the stream has ended, the server has destroyed it.
  EXPECT_TRUE(handler->script->destroyed);
}

TEST_P(TransportTest, BrokenStreamAbortsTheReplyInsteadOfEndingIt) {
  auto handler = std::make_shared<TestHandler>();
  handler->script->chunks = 2;
  handler->script->fail_after_chunks = true;
  handler->script->interval = 20ms;  // spaced like a remote stream, so the client takes each
  TestServer server(handler);
  CurlRequest request;
  request.url = server.url("/stream");
  const CurlReply reply = perform(request);
  // The error after two chunks must make the transfer fail, not end cleanly, although the status
  // and both chunks have already gone out.
  EXPECT_NE(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "aaaabbbb");
}

TEST_P(TransportTest, ClientGoingAwayDropsTheStream) {
  auto handler = std::make_shared<TestHandler>();
  handler->script->chunks = 0;  // endless
  handler->script->chunk_size = 100;
  handler->script->interval = 5ms;
  TestServer server(handler);
  CurlRequest request;
  request.url = server.url("/stream");
  std::size_t received = 0;
  // Returning false once 1000 bytes are in makes curl abort with CURLE_WRITE_ERROR; the server
  // must then destroy the endless stream.
  request.on_data = [&](std::string_view piece) {
    received += piece.size();
    return received < 1000;
  };
  const CurlReply reply = perform(request);
  EXPECT_EQ(reply.code, CURLE_WRITE_ERROR);
  EXPECT_TRUE(testing::eventually([&] { return handler->script->destroyed.load(); }, 5s));
}

// The client gives up while its handler waits: the wait ends at once as cancelled, the
// request is dropped without a reply or a log line, and the server goes on serving.
TEST_P(TransportTest, ClientLeavingCancelsTheWaitingHandler) {
  auto handler = std::make_shared<TestHandler>();
  TestServer server(handler);
  log::CaptureSink sink;
  CurlRequest request;
  request.url = server.url("/wait");
  request.timeout = 300ms;
  // The 300 ms client timeout ends the request while the handler is still in its 30 s wait.
  EXPECT_EQ(perform(request).code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(testing::eventually([&] { return handler->waits_ended.load() == 1; }, 3s));
  EXPECT_EQ(handler->waits_started.load(), 1);
  EXPECT_EQ(handler->waits_cancelled.load(), 1);
  // No event at all may be logged for the abandoned request; front() is only streamed when the
  // check fails, and then there is an event.
  EXPECT_TRUE(sink.events().empty()) << sink.events().front().message;
  request.url = server.url("/other");
  request.timeout = 5s;
  // The server still answers a new request after the dropped one.
  EXPECT_EQ(perform(request).status, 200);
}

// The stream goes silent after its first chunk; the client leaving must cancel it at once, not
// when (if ever) the next chunk comes.
TEST_P(TransportTest, ClientLeavingWhileTheStreamIsSilentCancelsIt) {
  auto handler = std::make_shared<TestHandler>();
  handler->script->chunks = 1;
  handler->script->silent_after_chunks = true;
  TestServer server(handler);
  CurlRequest request;
  request.url = server.url("/stream");
  request.on_data = [](std::string_view) { return false; };  // leave on the first chunk
  EXPECT_EQ(perform(request).code, CURLE_WRITE_ERROR);
  EXPECT_TRUE(testing::eventually([&] { return handler->script->destroyed.load(); }, 2s));
  // The stream ended through cancel(), not by sitting out its one-minute silence.
  EXPECT_TRUE(handler->script->cancelled);
  request.url = server.url("/plain");
  request.on_data = {};
  // The server still answers a plain request after the cancelled stream.
  EXPECT_EQ(perform(request).body, "ok");
}

TEST_P(TransportTest, SlowClientHoldsBackTheStream) {
  auto handler = std::make_shared<TestHandler>();
  handler->script->chunks = 0;  // as fast as it is pulled, without end
  handler->script->chunk_size = 16 * 1024;
  TestServer server(handler);
  CurlRequest request;
  request.url = server.url("/stream");
  std::size_t received = 0;
  testing::read_slowly(request, received, 1500ms);
  perform(request);
  // The client took about 8 MiB at most; an unbounded relay would have pulled gigabytes.
  const std::size_t pulled = handler->script->bytes_pulled;
  // The server may run ahead of the client only by buffered data: less than 48 MiB, which is 3072
  // chunks of 16 KiB, beyond what the client received.
  EXPECT_LT(pulled, received + 48u * 1024 * 1024) << "received " << received;
  EXPECT_TRUE(testing::eventually([&] { return handler->script->destroyed.load(); }, 5s));
}

// The writer is the one place every field passes: one that would break the message is left
// out, the others go.
TEST_P(TransportTest, FieldsThatWouldBreakTheHeadNeverReachTheWire) {
  TestServer server(std::make_shared<TestHandler>());
  CurlRequest request;
  request.url = server.url("/bad-fields");
  const CurlReply reply = perform(request);
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.body, "ok");
  EXPECT_EQ(reply.header("x-ok"), "fine");
  // x-split is dropped whole: neither it nor the forged set-cookie line appears.
  EXPECT_FALSE(reply.has("x-split"));
  EXPECT_FALSE(reply.has("x-cr"));
  EXPECT_FALSE(reply.has("x-nul"));
  EXPECT_FALSE(reply.has("set-cookie"));
}

// A head too large for the HTTP/2 session to send ends the stream with an error at once, instead
// of leaving the client waiting for a reply that never comes.
TEST(Http2, ReplyHeadTheSessionCannotSendEndsTheStream) {
  auto handler = std::make_shared<TestHandler>();
  TestServer server(handler);
  CurlRequest request;
  request.url = server.url("/huge-field");
  request.protocol = Protocol::Http2;
  request.timeout = 10s;
  const auto start = std::chrono::steady_clock::now();
  const CurlReply reply = testing::curl_perform(request);
  EXPECT_NE(reply.code, CURLE_OK);
  // The stream must fail at once, not by the 10 s timeout; the 5 s bound below checks the same.
  EXPECT_NE(reply.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  request.url = server.url("/other");
  // The server still serves requests after the failed head.
  EXPECT_EQ(testing::curl_perform(request).status, 200);
}

TEST_P(TransportTest, HeadGetsHeadersWithoutBody) {
  auto handler = std::make_shared<TestHandler>();
  TestServer server(handler);
  CurlRequest request;
  request.method = "HEAD";
  request.url = server.url("/plain");
  const CurlReply reply = perform(request);
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.status, 200);
  // HEAD reports the length the body would have, 2 for "ok", but sends no body.
  EXPECT_EQ(reply.header("content-length"), "2");
  EXPECT_EQ(reply.body, "");
}

// HTTP/1.1 specifics, checked on the raw bytes.

std::string get(std::string_view path, std::string_view extra = "") {
  // Builds a GET request head; `extra` must hold whole header lines, each with its CRLF.
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

TEST(Http1, KeepsTheConnectionAcrossPipelinedRequestsAndUnreadBodies) {
  auto handler = std::make_shared<TestHandler>();
  TestServer server(handler);
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  // The first body is left unread by the handler: the connection must read past it.
  ASSERT_TRUE(client.send("POST /ignored HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" +
                          get("/echo") + get("/plain")));
  // Counts replies by their 200 status lines.
  auto count_replies = [](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
         at = text.find("HTTP/1.1 200 OK\r\n", at + 1))
      ++n;
    return n;
  };
  std::string replies;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Reads until three replies are in and the text ends with the last "ok" body, or the peer
  // closes, or 5 s pass.
  while ((count_replies(replies) < 3 || !replies.ends_with("ok")) && !client.eof() &&
         std::chrono::steady_clock::now() < deadline)
    replies += client.read_for(20ms);
  const std::size_t count = count_replies(replies);
  // A short further read lets an unwanted close show up in eof().
  client.read_for(100ms);
  EXPECT_EQ(count, 3u) << replies;
  EXPECT_FALSE(client.eof());
  // The POST whose body was never read still reached the handler, so three requests were seen.
  EXPECT_EQ(handler->seen().size(), 3u);
}

// The connection fills one request record after another: nothing of a longer request before
// may show in a shorter one after it.
TEST(Http1, EachRequestOnAConnectionSeesOnlyItsOwnLineAndFields) {
  auto handler = std::make_shared<TestHandler>();
  TestServer server(handler);
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  // The 300-byte value makes the first request the longest, so anything left over from it would
  // show in the shorter ones after it.
  const std::string long_value(300, 'v');
  ASSERT_TRUE(
      client.send("DELETE /a-rather-long-path/of/the/first/request?with=query HTTP/1.1\r\n"
                  "Host: first\r\nX-One: " +
                  long_value + "\r\nX-Two: 2\r\nX-Three: 3\r\n\r\n" +
                  "GET /b HTTP/1.1\r\nHost: second\r\n\r\n" +
                  "GET /c?q HTTP/1.1\r\nx-one: again\r\nHost: third\r\n\r\n"));
  std::string replies;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (handler->seen().size() < 3 && !client.eof() && std::chrono::steady_clock::now() < deadline)
    replies += client.read_for(20ms);
  const auto seen = handler->seen();
  ASSERT_EQ(seen.size(), 3u) << replies;
  const net::Headers first{
      {"host", "first"}, {"x-one", long_value}, {"x-two", "2"}, {"x-three", "3"}};
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].path, "/a-rather-long-path/of/the/first/request");
  // Comparing the whole header lists checks the order, the lower-cased names, and that no field is
  // left over from an earlier request.
  EXPECT_EQ(seen[0].headers, first);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/b");
  EXPECT_EQ(seen[1].path, "/b");
  EXPECT_EQ(seen[1].headers, (net::Headers{{"host", "second"}}));
  EXPECT_EQ(seen[2].target, "/c?q");
  EXPECT_EQ(seen[2].path, "/c");
  EXPECT_EQ(seen[2].headers, (net::Headers{{"x-one", "again"}, {"host", "third"}}));
}

TEST(Http1, ChunkedStreamEndsWithLastChunkAndAbortClosesWithoutIt) {
  auto handler = std::make_shared<TestHandler>();
  handler->script->chunks = 2;
  TestServer server(handler);
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(get("/stream")));
    const std::string reply = client.read_until("0\r\n\r\n", 5s);
    EXPECT_NE(reply.find("transfer-encoding: chunked\r\n"), std::string::npos) << reply;
    // Each 4-byte chunk is framed as its hex size, the data and a CRLF; the zero-size chunk and
    // the empty line end the body.
    EXPECT_TRUE(reply.ends_with("\r\n\r\n4\r\naaaa\r\n4\r\nbbbb\r\n0\r\n\r\n")) << reply;
    client.read_for(100ms);
    // After a clean end the connection stays open for another request.
    EXPECT_FALSE(client.eof());
  }
  // The same script now fails after two chunks: the server closes without the zero-size chunk, so
  // the client can tell that the body is incomplete.
  handler->script->fail_after_chunks = true;
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(get("/stream")));
    const std::string reply = client.read_all();
    EXPECT_TRUE(client.eof());
    EXPECT_TRUE(reply.ends_with("\r\n\r\n4\r\naaaa\r\n4\r\nbbbb\r\n")) << reply;
  }
}

// The client's side is watched while a stream is relayed; a request pipelined meanwhile must
// still be read whole afterwards, and must not be taken for the client going away.
TEST(Http1, RequestPipelinedDuringAStreamIsAnsweredAfterIt) {
  auto handler = std::make_shared<TestHandler>();
  handler->script->chunks = 3;
  // 150 ms between chunks leaves time to send the second request while the stream is still
  // running.
  handler->script->interval = 150ms;
  TestServer server(handler);
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/stream")));
  std::string replies = client.read_until("4\r\naaaa\r\n", 5s);
  ASSERT_NE(replies.find("4\r\naaaa\r\n"), std::string::npos) << replies;
  ASSERT_TRUE(client.send(get("/plain")));
  replies += client.read_until("\r\n\r\nok", 5s);
  // The /plain reply starts only after the stream's zero-size chunk.
  EXPECT_NE(replies.find("4\r\nbbbb\r\n4\r\ncccc\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n"),
            std::string::npos)
      << replies;
  EXPECT_TRUE(replies.ends_with("\r\n\r\nok")) << replies;
  // The pipelined bytes seen while watching the client must not cancel the stream.
  EXPECT_FALSE(handler->script->cancelled.load());
  client.read_for(100ms);
  EXPECT_FALSE(client.eof());
}

TEST(Http1, AnnouncedOversizedBodyIsRefusedUnreadAndTheConnectionClosed) {
  auto handler = std::make_shared<TestHandler>();
  TestServer server(handler);
  RawClient client(server.port());
  // The announced size is far above the handler's limit of 1024, so the server refuses it before
  // any body byte is sent and closes the connection instead of reading past the body.
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n"));
  const std::string reply = client.read_all();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << reply;
  EXPECT_NE(reply.find("connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(client.eof());
}

TEST(Http1, BodyCutShortIsATransportFailure) {
  auto handler = std::make_shared<TestHandler>();
  TestServer server(handler);
  {
    RawClient client(server.port());
    // Only three of the ten announced bytes are sent before the client closes.
    ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
    client.close();
  }
  EXPECT_TRUE(testing::eventually([&] { return handler->body_results().size() == 1; }, 5s));
  // read_body failed with something other than TooLarge, so the handler recorded 400.
  EXPECT_EQ(handler->body_results(), std::vector<unsigned>{400});
}

TEST(Http1, AnswersExpectContinueOnlyWhenTheBodyIsRead) {
  auto handler = std::make_shared<TestHandler>();
  TestServer server(handler);
  RawClient client(server.port());
  ASSERT_TRUE(client.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  // The interim 100 Continue comes once the /echo handler starts reading the body, and only then
  // does the client send the body.
  EXPECT_EQ(client.read_until("\r\n\r\n", 5s), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send("xyz"));
  const std::string reply = client.read_until("xyz", 5s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
}

TEST(Http1, RefusesOversizedHeadersAndMalformedRequests) {
  auto handler = std::make_shared<TestHandler>();
  ConnectionLimits limits;
  limits.header_limit = 1024;
  TestServer server(handler, limits);
  {
    RawClient client(server.port());
    // The 2000-byte field exceeds the 1024-byte header limit.
    ASSERT_TRUE(client.send(get("/plain", "X-Big: " + std::string(2000, 'b') + "\r\n")));
    EXPECT_TRUE(client.read_all().starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
    EXPECT_TRUE(client.eof());
  }
  {
    RawClient client(server.port());
    // A field line without a colon.
    ASSERT_TRUE(client.send("GET /plain HTTP/1.1\r\nBad Header\r\n\r\n"));
    EXPECT_TRUE(client.read_all().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  }
  // Neither refused request reached the handler.
  EXPECT_TRUE(handler->seen().empty());
}

TEST(Http1, IdleAndSlowHeaderConnectionsAreClosed) {
  auto handler = std::make_shared<TestHandler>();
  ConnectionLimits limits;
  limits.idle_timeout = 300ms;
  limits.header_timeout = 300ms;
  TestServer server(handler, limits);
  {
    RawClient idle(server.port());
    const auto start = std::chrono::steady_clock::now();
    // A connection that sends nothing is closed by the 300 ms idle limit, well within 3 s.
    EXPECT_EQ(idle.read_all(5s), "");
    EXPECT_TRUE(idle.eof());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  {
    // A trickling header: each byte in time for an idle limit, but never complete.
    RawClient slow(server.port());
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    // One byte about every 50 ms keeps the connection from going idle, so only the 300 ms header
    // limit can close it. 40 rounds last about 2 s, and the close must come before 1.5 s.
    for (int i = 0; i < 40 && !closed; ++i) {
      // A failed send or EOF after the read both count as closed; the comma operator runs the read
      // before eof() is tested.
      closed = !slow.send("G") || (slow.read_for(50ms), slow.eof());
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  }
  EXPECT_TRUE(handler->seen().empty());
}

TEST(Http2, IdleConnectionIsClosedWithGoaway) {
  auto handler = std::make_shared<TestHandler>();
  ConnectionLimits limits;
  limits.idle_timeout = 300ms;
  TestServer server(handler, limits);
  RawClient client(server.port());
  // Preface and an empty SETTINGS frame.
  ASSERT_TRUE(client.send(std::string(kHttp2Preface) + std::string("\0\0\0\x04\0\0\0\0\0", 9)));
  const auto start = std::chrono::steady_clock::now();
  const std::string frames = client.read_all(5s);
  EXPECT_TRUE(client.eof());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // A GOAWAY frame (type 7) is among what the server sent before closing.
  bool goaway = false;
  // Walks the frames: each starts with a 9-byte header whose first three bytes give the payload
  // length, big-endian, and whose fourth byte gives the type. For example, length bytes 00 00 08
  // put the next frame at at + 17.
  for (std::size_t at = 0; at + 9 <= frames.size();) {
    const std::size_t length = (static_cast<unsigned char>(frames[at]) << 16) |
                               (static_cast<unsigned char>(frames[at + 1]) << 8) |
                               static_cast<unsigned char>(frames[at + 2]);
    goaway = goaway || frames[at + 3] == 7;
    at += 9 + length;
  }
  EXPECT_TRUE(goaway);
}

// An accept failure that is no connection error (here: the socket does not listen, as an
// out-of-descriptors failure would) is logged, followed by a one-second pause, and retried.
TEST(Listener, LogsAcceptFailuresPausesAndGoesOn) {
  log::CaptureSink sink;
  net::asio::io_context context;
  // The acceptor is opened and bound but never set listening, so every accept fails with an error
  // that is not about a connection.
  net::asio::ip::tcp::acceptor acceptor(context);
  acceptor.open(net::asio::ip::tcp::v4());
  acceptor.bind({net::asio::ip::make_address("127.0.0.1"), 0});
  net::asio::co_spawn(context, serve(acceptor, std::make_shared<TestHandler>()),
                      net::asio::detached);
  // In 1.5 s the first failure is logged and, after the one-second pause, one retry, hence exactly
  // two lines.
  context.run_for(1500ms);
  EXPECT_EQ(sink.messages("tarnwick::server"),
            std::vector<std::string>(2, "accept error: Invalid argument (os error 22)"));
  // Accept failures are logged at error level.
  for (const auto& event : sink.events()) EXPECT_EQ(event.level, log::Level::Error);
}

}  // namespace
}  // namespace tarnwick::server
