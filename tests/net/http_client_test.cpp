#include "net/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "net/runtime.h"
#include "support/fake_http_server.h"

namespace tarnwick::net {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeHttpServer;
using testing::FakeReply;
using Mode = FakeReply::Mode;

Runtime& runtime() {
  static auto made = Runtime::create(4);
  return **made;
}

HttpClient make_client(std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
  OutgoingOptions options;
  options.timeout = timeout;
  options.proxies = {};
  return *HttpClient::create(std::move(options));
}

OutgoingRequest post(std::string url, std::string body = "{\"a\":1}") {
  OutgoingRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"content-type", "application/json"}};
  request.body = std::move(body);
  return request;
}

struct Whole {
  unsigned status = 0;
  Headers headers;
  std::string body;
};

// One call, body read whole.
std::expected<Whole, HttpError> call(const HttpClient& client, OutgoingRequest request) {
  return runtime().block_on([&]() -> Task<std::expected<Whole, HttpError>> {
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    auto body = co_await response->read_all(SIZE_MAX);
    if (!body) co_return std::unexpected(body.error());
    co_return Whole{response->status, response->headers, std::move(*body)};
  }());
}

Task<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

unsigned short closed_port() {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();  // nothing listens once it closes
}

TEST(HttpClient, SendsTheRequestAsGivenAndReturnsStatusHeadersAndBody) {
  FakeHttpServer fake;
  FakeReply reply = FakeReply::json("{\"error\":\"busy\"}", 503);
  reply.headers.emplace_back("X-Request-Id", "abc");
  fake.reply_with(reply);
  auto client = make_client(10s);

  auto result = call(client, post(fake.url("/v1/chat/completions"), "{\"x\":\"y\"}"));
  ASSERT_TRUE(result) << http_error_debug(result.error());
  EXPECT_EQ(result->status, 503u);
  EXPECT_EQ(find_header(result->headers, "x-request-id"), "abc");
  EXPECT_EQ(find_header(result->headers, "content-type"), "application/json");
  EXPECT_EQ(result->body, "{\"error\":\"busy\"}");

  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].body, "{\"x\":\"y\"}");
  EXPECT_EQ(find_header(seen[0].headers, "content-type"), "application/json");
  EXPECT_FALSE(find_header(seen[0].headers, "expect"));
  EXPECT_FALSE(find_header(seen[0].headers, "authorization"));
}

TEST(HttpClient, ResolvesHostNamesWithoutBlockingAWorker) {
  FakeHttpServer fake;
  auto client = make_client(10s);
  const std::string url = "http://localhost:" + std::to_string(fake.port()) + "/named";
  for (int i = 0; i < 3; ++i) {
    auto result = call(client, post(url));
    ASSERT_TRUE(result) << http_error_debug(result.error());
    EXPECT_EQ(result->status, 200u);
  }
  EXPECT_EQ(fake.request_count(), 3u);
}

TEST(HttpClient, AddsNoContentTypeOfItsOwnToABody) {
  FakeHttpServer fake;
  auto client = make_client();
  OutgoingRequest request;
  request.method = "POST";
  request.url = fake.url("/");
  request.body = "raw";
  ASSERT_TRUE(call(client, request));
  EXPECT_FALSE(find_header(fake.requests().at(0).headers, "content-type"));
}

TEST(HttpClient, ReusesKeptAliveConnectionsSequentiallyAndConcurrently) {
  FakeHttpServer fake;
  auto client = make_client(10s);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(call(client, post(fake.url("/"))));
  EXPECT_EQ(fake.connections_accepted(), 1u);

  // Two waves of 16 concurrent calls: the second wave finds the first wave's connections idle.
  for (int wave = 0; wave < 2; ++wave) {
    runtime().block_on([&]() -> Task<void> {
      std::atomic<int> done{0};
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < 16; ++i)
        asio::co_spawn(
            ex,
            [&]() -> Task<void> {
              auto r = co_await client.send(post(fake.url("/")));
              if (r) (void)co_await r->read_all(SIZE_MAX);
              ++done;
            },
            asio::detached);
      while (done < 16) co_await sleep_for(1ms);
    }());
  }
  EXPECT_EQ(fake.request_count(), 52u);
  EXPECT_LE(fake.connections_accepted(), 17u);
}

// One kept-alive connection carries replies of every size one after another: a long streamed
// one, a large whole one, a head larger than one read, and small ones between them.
TEST(HttpClient, OneConnectionCarriesRepliesOfEverySizeInTurn) {
  const std::string streamed(300000, 's');
  const std::string large(200000, 'w');
  const std::string long_field(10000, 'f');
  FakeHttpServer fake([&](const testing::RecordedRequest& request) {
    FakeReply reply;
    if (request.target == "/streamed") {
      reply.mode = Mode::Chunked;
      for (std::size_t at = 0; at < streamed.size(); at += 70000)
        reply.chunks.push_back(streamed.substr(at, 70000));
    } else if (request.target == "/large") {
      reply.body = large;
    } else if (request.target == "/long-head") {
      reply.headers = {{"x-long", long_field}};
      reply.body = "head";
    } else {
      reply.body = "small";
    }
    return reply;
  });
  auto client = make_client(10s);
  const auto streamed_read = runtime().block_on([&]() -> Task<std::string> {
    auto response = co_await client.send(post(fake.url("/streamed")));
    std::string got;
    if (!response) co_return got;
    while (auto chunk = co_await response->body->next()) {
      if (!*chunk) break;
      got += **chunk;
    }
    co_return got;
  }());
  EXPECT_TRUE(streamed_read == streamed) << "got " << streamed_read.size() << " bytes";
  const std::pair<const char*, std::string> turns[] = {
      {"/small", "small"}, {"/large", large},       {"/small", "small"}, {"/long-head", "head"},
      {"/small", "small"}, {"/streamed", streamed}, {"/small", "small"}};
  for (const auto& [path, body] : turns) {
    auto result = call(client, post(fake.url(path)));
    ASSERT_TRUE(result) << path << ": " << http_error_debug(result.error());
    EXPECT_TRUE(result->body == body) << path << " got " << result->body.size() << " bytes";
    if (std::string_view(path) == "/long-head") {
      EXPECT_EQ(find_header(result->headers, "x-long"), long_field);
    }
  }
  EXPECT_EQ(fake.connections_accepted(), 1u);
}

TEST(HttpClient, ConcurrentCallsEachGetTheirOwnReply) {
  FakeHttpServer fake([](const testing::RecordedRequest& r) { return FakeReply::json(r.body); });
  auto client = make_client(10s);
  constexpr int kCalls = 64;
  std::vector<std::string> bodies(kCalls);
  runtime().block_on([&]() -> Task<void> {
    std::atomic<int> done{0};
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kCalls; ++i)
      asio::co_spawn(
          ex,
          [&, i]() -> Task<void> {
            auto r = co_await client.send(post(fake.url("/"), "call " + std::to_string(i)));
            if (r) {
              auto body = co_await r->read_all(SIZE_MAX);
              if (body) bodies[i] = *body;
            }
            ++done;
          },
          asio::detached);
    while (done < kCalls) co_await sleep_for(1ms);
  }());
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(bodies[i], "call " + std::to_string(i));
}

TEST(HttpClient, DeliversTheHeadBeforeTheBodyHasArrived) {
  FakeHttpServer fake;
  FakeReply reply;
  reply.mode = Mode::Chunked;
  reply.chunks = {"first", "second"};
  reply.interval = 400ms;
  fake.reply_with(reply);
  auto client = make_client(10s);

  runtime().block_on([&]() -> Task<void> {
    const auto start = std::chrono::steady_clock::now();
    auto response = co_await client.send(post(fake.url("/")));
    EXPECT_TRUE(response);
    if (!response) co_return;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 350ms);
    EXPECT_EQ(response->status, 200u);
    std::vector<std::string> chunks;
    for (;;) {
      auto chunk = co_await response->body->next();
      EXPECT_TRUE(chunk);
      if (!chunk || !*chunk) break;
      chunks.push_back(**chunk);
    }
    EXPECT_EQ(chunks, (std::vector<std::string>{"first", "second"}));
  }());
}

TEST(HttpClient, PausesAStreamWhileItsReaderIsBehindAndResumesWhenItDrains) {
  FakeHttpServer fake;
  FakeReply reply;
  reply.mode = Mode::Chunked;
  std::string piece(64 * 1024, 'x');
  for (int i = 0; i < 1024; ++i) {
    piece[0] = static_cast<char>('a' + i % 26);
    reply.chunks.push_back(piece);  // 64 MiB in all
  }
  fake.reply_with(reply);
  auto client = make_client(60s);

  runtime().block_on([&]() -> Task<void> {
    auto response = co_await client.send(post(fake.url("/")));
    EXPECT_TRUE(response);
    if (!response) co_return;
    // The reader stops: the fake can get no further than the client's bounded buffer plus what
    // the kernel's socket buffers hold.
    co_await sleep_for(500ms);
    const std::size_t written = fake.body_bytes_written();
    EXPECT_LT(written, 24u * 1024 * 1024);
    co_await sleep_for(200ms);
    EXPECT_EQ(fake.body_bytes_written(), written);

    // Every 64 KiB piece starts with its own letter: the bytes arrive whole and in order.
    constexpr std::size_t kPiece = 64 * 1024;
    std::size_t total = 0;
    bool in_order = true;
    for (;;) {
      auto chunk = co_await response->body->next();
      EXPECT_TRUE(chunk);
      if (!chunk || !*chunk) break;
      const std::string& data = **chunk;
      for (std::size_t at = (kPiece - total % kPiece) % kPiece; at < data.size(); at += kPiece)
        in_order = in_order && data[at] == static_cast<char>('a' + (total + at) / kPiece % 26);
      total += data.size();
    }
    EXPECT_EQ(total, 64u * 1024 * 1024);
    EXPECT_TRUE(in_order);
  }());
}

TEST(HttpClient, DroppingAStreamStopsTheTransferAndClosesItsConnection) {
  FakeHttpServer fake;
  FakeReply endless;
  endless.mode = Mode::Forever;
  endless.chunks = {"data: tick\n\n"};
  endless.interval = 5ms;
  endless.max_chunks = 20000;
  fake.reply_with(endless);
  auto client = make_client(30s);

  runtime().block_on([&]() -> Task<void> {
    auto response = co_await client.send(post(fake.url("/")));
    EXPECT_TRUE(response);
    if (!response) co_return;
    auto chunk = co_await response->body->next();
    EXPECT_TRUE(chunk && *chunk);
  }());
  EXPECT_TRUE(eventually([&] { return fake.connections_closed() == 1; }));

  fake.reply_with(FakeReply::json("{}"));
  ASSERT_TRUE(call(client, post(fake.url("/"))));
  EXPECT_EQ(fake.connections_accepted(), 2u);
}

// The remote sends its head and a first chunk, then nothing: a read waiting on it ends as soon as
// the stream is cancelled (from another thread here), and its connection is closed, not kept.
TEST(HttpClient, CancelEndsAPendingReadOnASilentRemoteAndClosesItsConnection) {
  FakeHttpServer fake;
  FakeReply silent;
  silent.mode = Mode::StallBody;
  silent.body = "data: first\n\n";
  fake.reply_with(silent);
  auto client = make_client(60s);

  // Sent on worker 0, whose shard keeps running after this call returns.
  auto body = asio::co_spawn(
                  runtime().context(0),
                  [&]() -> Task<std::unique_ptr<BodyStream>> {
                    auto response = co_await client.send(post(fake.url("/")));
                    EXPECT_TRUE(response);
                    if (!response) co_return nullptr;
                    auto chunk = co_await response->body->next();
                    EXPECT_TRUE(chunk && *chunk && **chunk == "data: first\n\n");
                    co_return std::move(response->body);
                  },
                  asio::use_future)
                  .get();
  ASSERT_TRUE(body);
  auto pending = asio::co_spawn(
      runtime().context(1),
      [&]() -> Task<std::expected<std::optional<std::string>, HttpError>> {
        co_return co_await body->next();
      },
      asio::use_future);
  ASSERT_EQ(pending.wait_for(200ms), std::future_status::timeout) << "the remote sent nothing";
  body->cancel();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready) << "the pending read was not woken";
  const auto ended = pending.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, HttpError::Kind::Body);
  EXPECT_TRUE(eventually([&] { return fake.connections_closed() == 1; }, 2s));

  // Later reads keep failing; a second cancel and the drop change nothing.
  body->cancel();
  EXPECT_FALSE(asio::co_spawn(runtime().context(2), body->next(), asio::use_future).get());
  body.reset();
  fake.reply_with(FakeReply::json("{}"));
  ASSERT_TRUE(call(client, post(fake.url("/"))));
  EXPECT_EQ(fake.connections_accepted(), 2u);
}

// Runs `task` on worker `n` of the shared runtime and waits for it from the calling task.
template <typename T>
Task<T> on_worker(unsigned n, Task<T> task) {
  co_return co_await asio::co_spawn(runtime().context(n), std::move(task), asio::use_awaitable);
}

TEST(HttpClient, EachWorkerHasItsOwnPoolAndAStreamWorksFromAnyContext) {
  FakeHttpServer fake;
  auto client = make_client(60s);
  const unsigned workers = runtime().thread_count();

  // Calls on one worker reuse that worker's connection; the workers do not share one.
  runtime().block_on([&]() -> Task<void> {
    for (unsigned n = 0; n < workers; ++n)
      for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(co_await on_worker(n, [&]() -> Task<bool> {
          auto r = co_await client.send(post(fake.url("/")));
          co_return r&& co_await r->read_all(SIZE_MAX);
        }()));
  }());
  EXPECT_EQ(fake.request_count(), 3u * workers);
  EXPECT_EQ(fake.connections_accepted(), workers);

  // Sent on one worker, read on another: paused and resumed across threads, every byte in order.
  FakeReply big;
  big.mode = Mode::Chunked;
  constexpr std::size_t kPiece = 64 * 1024;
  std::string piece(kPiece, 'x');
  for (int i = 0; i < 128; ++i) {
    piece[0] = static_cast<char>('a' + i % 26);
    big.chunks.push_back(piece);  // 8 MiB
  }
  fake.reply_with(big);
  runtime().block_on([&]() -> Task<void> {
    auto response =
        co_await on_worker(0, [&]() -> Task<std::expected<OutgoingResponse, HttpError>> {
          co_return co_await client.send(post(fake.url("/")));
        }());
    EXPECT_TRUE(response);
    if (!response) co_return;
    co_await sleep_for(100ms);  // the transfer pauses while nobody reads
    const auto [total, in_order] =
        co_await on_worker(1, [&]() -> Task<std::pair<std::size_t, bool>> {
          std::size_t got = 0;
          bool ordered = true;
          for (;;) {
            auto chunk = co_await response->body->next();
            EXPECT_TRUE(chunk);
            if (!chunk || !*chunk) break;
            const std::string& data = **chunk;
            for (std::size_t at = (kPiece - got % kPiece) % kPiece; at < data.size(); at += kPiece)
              ordered = ordered && data[at] == static_cast<char>('a' + (got + at) / kPiece % 26);
            got += data.size();
          }
          co_return std::pair(got, ordered);
        }());
    EXPECT_EQ(total, 128 * kPiece);
    EXPECT_TRUE(in_order);
  }());

  // Sent on one worker, read on a second, dropped on a third: the transfer stops and its
  // connection is closed, not kept.
  FakeReply endless;
  endless.mode = Mode::Forever;
  endless.chunks = {"data: tick\n\n"};
  endless.interval = 5ms;
  endless.max_chunks = 20000;
  fake.reply_with(endless);
  const std::size_t closed_before = fake.connections_closed();
  runtime().block_on([&]() -> Task<void> {
    auto response =
        co_await on_worker(0, [&]() -> Task<std::expected<OutgoingResponse, HttpError>> {
          co_return co_await client.send(post(fake.url("/")));
        }());
    EXPECT_TRUE(response);
    if (!response) co_return;
    EXPECT_TRUE(co_await on_worker(1, [&]() -> Task<bool> {
      auto chunk = co_await response->body->next();
      co_return chunk&&* chunk;
    }()));
    co_await on_worker(2 % workers, [&]() -> Task<void> {
      response->body.reset();
      co_return;
    }());
  }());
  EXPECT_TRUE(eventually([&] { return fake.connections_closed() == closed_before + 1; }));
}

TEST(HttpClient, ReportsABodyBrokenOffMidStream) {
  FakeHttpServer fake;
  FakeReply reply;
  reply.mode = Mode::BreakOff;
  reply.chunks = {"partial"};
  fake.reply_with(reply);
  auto client = make_client(10s);
  runtime().block_on([&]() -> Task<void> {
    auto response = co_await client.send(post(fake.url("/")));
    EXPECT_TRUE(response);
    if (!response) co_return;
    std::string seen;
    for (;;) {
      auto chunk = co_await response->body->next();
      if (!chunk) {
        EXPECT_EQ(chunk.error().kind, HttpError::Kind::Body);
        EXPECT_EQ(chunk.error().url, fake.url("/"));
        break;
      }
      EXPECT_TRUE(*chunk) << "the broken body must not end cleanly";
      if (!*chunk) break;
      seen += **chunk;
    }
    EXPECT_EQ(seen, "partial");
  }());
}

TEST(HttpClient, TotalTimeLimitCoversTheHeadAndTheBody) {
  FakeHttpServer fake;
  auto client = make_client(300ms);

  FakeReply no_head;
  no_head.mode = Mode::Stall;
  fake.reply_with(no_head);
  auto start = std::chrono::steady_clock::now();
  auto result = call(client, post(fake.url("/")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpError::Kind::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  FakeReply half_body;
  half_body.mode = Mode::StallBody;
  half_body.body = "{\"half\":";
  fake.reply_with(half_body);
  start = std::chrono::steady_clock::now();
  runtime().block_on([&]() -> Task<void> {
    auto response = co_await client.send(post(fake.url("/")));
    EXPECT_TRUE(response);
    if (!response) co_return;
    EXPECT_EQ(response->status, 200u);
    auto body = co_await response->read_all(SIZE_MAX);
    EXPECT_FALSE(body);
    if (!body) {
      EXPECT_EQ(body.error().kind, HttpError::Kind::Timeout);
    }
  }());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpClient, ZeroTimeLimitFailsAtOnceWithoutConnecting) {
  FakeHttpServer fake;
  auto client = make_client(0s);
  auto result = call(client, post(fake.url("/")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpError::Kind::Timeout);
  EXPECT_EQ(result.error().url, fake.url("/"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake.connections_accepted(), 0u);
}

TEST(HttpClient, ReportsTransportAndAddressFailures) {
  auto client = make_client(10s);
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  auto result = call(client, post(refused));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpError::Kind::Request);
  EXPECT_EQ(result.error().url, refused);
  EXPECT_FALSE(result.error().detail.empty());

  for (const char* bad : {"not a url", "", "ftp://127.0.0.1/x", "http://", "://x"}) {
    auto failed = call(client, post(bad));
    ASSERT_FALSE(failed) << bad;
    EXPECT_EQ(failed.error().kind, HttpError::Kind::Builder) << bad;
    EXPECT_EQ(failed.error().url, bad);
  }
}

TEST(HttpClient, UsesOnlyTheProxyItWasGivenNeverItsOwnEnvironmentLookup) {
  FakeHttpServer target([](const testing::RecordedRequest&) { return FakeReply::json("\"t\""); });
  testing::FakeForwardProxy proxy;
  const std::string url = target.url("/v1/chat/completions");

  // A dead proxy in the environment, which a client reading the variables itself would take.
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  setenv("http_proxy", dead.c_str(), 1);
  setenv("ALL_PROXY", dead.c_str(), 1);
  auto direct = make_client(10s);
  auto result = call(direct, post(url));
  unsetenv("http_proxy");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(result) << http_error_debug(result.error());
  EXPECT_EQ(result->body, "\"t\"");

  OutgoingOptions options;
  options.timeout = 10s;
  options.proxies.http = proxy.url();
  auto proxied = *HttpClient::create(options);
  result = call(proxied, post(url, "via proxy"));
  ASSERT_TRUE(result) << http_error_debug(result.error());
  EXPECT_EQ(result->body, "\"t\"");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, url);
  EXPECT_EQ(proxy.requests()[0].body, "via proxy");

  options.proxies.no_proxy = {"127.0.0.0/8"};
  auto exempt = *HttpClient::create(options);
  ASSERT_TRUE(call(exempt, post(url)));
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(target.request_count(), 3u);
}

TEST(HttpClient, SendsOnlyTheCallersHeadersPlusHostAndContentLength) {
  FakeHttpServer fake;
  auto client = make_client(10s);
  OutgoingRequest get;
  get.url = fake.url("/models?x=1");
  get.headers = {{"authorization", "Bearer k"}};
  ASSERT_TRUE(call(client, get));
  ASSERT_TRUE(call(client, post(fake.url("/chat"), "{}")));

  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  const std::string host = "127.0.0.1:" + std::to_string(fake.port());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/models?x=1");
  EXPECT_EQ(seen[0].headers, (Headers{{"host", host}, {"authorization", "Bearer k"}}));
  EXPECT_EQ(
      seen[1].headers,
      (Headers{{"host", host}, {"content-type", "application/json"}, {"content-length", "2"}}));
}

// Raw replies, each followed by the peer closing the connection.
TEST(HttpClient, ReadsEveryBodyFramingAndFollowsNoRedirect) {
  struct Case {
    const char* name;
    std::string raw;
    unsigned status;
    std::string body;
    std::optional<std::string> header;  // the value of x-h
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-H: a\r\n\r\nhello", 200, "hello", "a"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nhel\r\n2\r\nlo\r\n"
       "0\r\nX-Trailer: t\r\n\r\n",
       200, "hello", std::nullopt},
      {"close-delimited", "HTTP/1.1 200 OK\r\nX-H: b\r\n\r\nhello", 200, "hello", "b"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\nold", 200, "old", std::nullopt},
      {"interim head first",
       "HTTP/1.1 100 Continue\r\nX-H: interim\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n"
       "X-H: final\r\n\r\nok",
       201, "ok", "final"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", std::nullopt},
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", 302,
       "", std::nullopt},
  };
  FakeHttpServer fake;
  auto client = make_client(10s);
  for (const auto& c : cases) {
    FakeReply raw;
    raw.mode = Mode::Raw;
    raw.body = c.raw;
    fake.reply_with(raw);
    auto result = call(client, post(fake.url("/")));
    ASSERT_TRUE(result) << c.name << ": " << http_error_debug(result.error());
    EXPECT_EQ(result->status, c.status) << c.name;
    EXPECT_EQ(result->body, c.body) << c.name;
    EXPECT_EQ(find_header(result->headers, "x-h"), c.header) << c.name;
  }
  EXPECT_EQ(fake.request_count(), std::size(cases));
}

// A streamed body is parsed where each read put it: however the reads cut its framing, the body
// comes out whole and in order.
TEST(HttpClient, StreamsABodyWhateverItsReadsCut) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string framed = "3\r\nabc\r\n2;e=1\r\nde\r\n0\r\nT: t\r\n\r\n";
  FakeHttpServer fake;
  auto client = make_client(10s);
  for (std::size_t first = 1; first < framed.size(); ++first) {
    for (std::size_t second = first; second < framed.size(); ++second) {
      FakeReply raw;
      raw.mode = Mode::Raw;
      raw.body = head;
      raw.chunks = {framed.substr(0, first), framed.substr(first, second - first),
                    framed.substr(second)};
      raw.interval = 1ms;
      fake.reply_with(raw);
      const std::string got = runtime().block_on([&]() -> Task<std::string> {
        auto response = co_await client.send(post(fake.url("/")));
        std::string body;
        if (!response) co_return "failed: " + http_error_debug(response.error());
        for (;;) {
          auto chunk = co_await response->body->next();
          if (!chunk) co_return body + " then failed: " + http_error_debug(chunk.error());
          if (!*chunk) co_return body;
          body += **chunk;
        }
      }());
      ASSERT_EQ(got, "abcde") << "cut at " << first << " and " << second;
    }
  }
}

// A field no parser may take is dropped and the rest of the reply kept; a broken framing field
// still fails the reply, since its body cannot be delimited.
TEST(HttpClient, DropsAFieldWithAForbiddenByteAndKeepsTheReply) {
  struct Case {
    const char* name;
    std::string fields;
    bool ok;
    std::optional<std::string> header;  // the value of x-h
  } cases[] = {
      {"bare CR", "X-Bad: a\rSet-Cookie: b\r\nX-H: kept\r\n", true, "kept"},
      {"bare LF", "X-H: kept\r\nX-Bad: a\nb\r\n", true, "kept"},
      {"control byte", "X-H: a\x01b\r\n", true, std::nullopt},
      {"DEL in a continuation line", "X-H: a\r\n b\x7f\r\nX-Other: c\r\n", true, std::nullopt},
      {"long value", "X-H: " + std::string(100 * 1024, 'v') + "\r\n", true,
       std::string(100 * 1024, 'v')},
      {"broken length", "Content-Length: 2\x01\r\n", false, std::nullopt},
  };
  FakeHttpServer fake;
  auto client = make_client(10s);
  for (const auto& c : cases) {
    FakeReply raw;
    raw.mode = Mode::Raw;
    raw.body = "HTTP/1.1 200 OK\r\n" + c.fields + "Content-Length: 2\r\n\r\nok";
    if (!c.ok) raw.body = "HTTP/1.1 200 OK\r\n" + c.fields + "\r\nok";
    fake.reply_with(raw);
    auto result = call(client, post(fake.url("/")));
    ASSERT_EQ(result.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(result->body, "ok") << c.name;
    EXPECT_EQ(find_header(result->headers, "x-h"), c.header) << c.name;
    EXPECT_FALSE(find_header(result->headers, "set-cookie")) << c.name;
  }
}

TEST(HttpClient, ABodyBeyondTheReadLimitFailsAndDropsItsConnection) {
  constexpr std::size_t kLimit = 16;
  FakeReply chunked;
  chunked.mode = Mode::Chunked;
  chunked.chunks = {"0123456789", "0123456789"};
  FakeReply at_limit;
  at_limit.mode = Mode::Chunked;
  at_limit.chunks = {"01234567", "89abcdef"};
  FakeReply endless;
  endless.mode = Mode::Forever;
  endless.chunks = {std::string(4096, 'x')};
  endless.max_chunks = 1u << 20;
  struct Case {
    const char* name;
    FakeReply reply;
    bool fits;
  } cases[] = {
      {"announced length", FakeReply::json(std::string(17, 'x')), false},
      {"chunks", chunked, false},
      {"endless", endless, false},
      {"exactly the limit", at_limit, true},
      {"announced exactly the limit", FakeReply::json(std::string(16, 'x')), true},
  };
  auto client = make_client(10s);
  for (const auto& c : cases) {
    FakeHttpServer fake;
    fake.reply_with(c.reply);
    const std::string url = fake.url("/v1/chat/completions");
    auto result = runtime().block_on([&]() -> Task<std::expected<std::string, HttpError>> {
      auto response = co_await client.send(post(url));
      if (!response) co_return std::unexpected(response.error());
      co_return co_await response->read_all(kLimit);
    }());
    if (c.fits) {
      ASSERT_TRUE(result) << c.name << ": " << http_error_debug(result.error());
      EXPECT_EQ(result->size(), kLimit) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind, HttpError::Kind::TooLarge) << c.name;
      EXPECT_EQ(http_error_display(result.error()),
                "body exceeded the limit of 16 bytes for url (" + url + ")")
          << c.name;
      EXPECT_TRUE(eventually([&] { return fake.connections_closed() == 1; }, 2s)) << c.name;
    }
    fake.reply_with(FakeReply::json("{}"));
    ASSERT_TRUE(call(client, post(url))) << c.name;
    EXPECT_EQ(fake.connections_accepted(), c.fits ? 1u : 2u) << c.name;
    EXPECT_LT(fake.body_bytes_written(), 8u * 1024 * 1024) << c.name;
  }
}

// The awaiting task is cancelled (terminal, as the server does when its client leaves) while the
// exchange waits on a peer that sends nothing more: the wait ends at once, the peer sees its
// connection closed, and the next call does not get that connection.
TEST(HttpClient, CancellingTheAwaitingTaskClosesTheConnectionAtOnce) {
  enum class Phase { Head, ReadAll, Next };
  const Phase phases[] = {Phase::Head, Phase::ReadAll, Phase::Next};
  auto client = make_client(60s);
  for (const Phase phase : phases) {
    SCOPED_TRACE(static_cast<int>(phase));
    FakeHttpServer fake;
    FakeReply silent;
    silent.mode = phase == Phase::Head ? Mode::Stall : Mode::StallBody;
    silent.body = "first";
    fake.reply_with(silent);
    asio::cancellation_signal signal;
    std::promise<void> ended;
    auto& worker = runtime().context(0);
    asio::co_spawn(
        worker,
        [&]() -> Task<void> {
          auto response = co_await client.send(post(fake.url("/")));
          if (!response || phase == Phase::Head) co_return;
          if (phase == Phase::ReadAll) {
            (void)co_await response->read_all(SIZE_MAX);
            co_return;
          }
          auto first = co_await response->body->next();
          EXPECT_TRUE(first && *first && **first == "first");
          (void)co_await response->body->next();
        },
        asio::bind_cancellation_slot(signal.slot(),
                                     [&](std::exception_ptr) { ended.set_value(); }));
    auto done = ended.get_future();
    ASSERT_EQ(done.wait_for(300ms), std::future_status::timeout) << "the peer sent nothing";
    asio::post(worker, [&] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready) << "the cancelled wait went on";
    EXPECT_TRUE(eventually([&] { return fake.connections_closed() == 1; }, 2s));

    fake.reply_with(FakeReply::json("{}"));
    EXPECT_TRUE(asio::co_spawn(
                    worker,
                    [&]() -> Task<bool> {
                      auto r = co_await client.send(post(fake.url("/")));
                      co_return r&& co_await r->read_all(SIZE_MAX);
                    },
                    asio::use_future)
                    .get());
    EXPECT_EQ(fake.connections_accepted(), 2u);
  }
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// Calls on worker 0, whose pool keeps running between them.
std::expected<Whole, HttpError> call_on_worker(const HttpClient& client, OutgoingRequest request) {
  return asio::co_spawn(
             runtime().context(0),
             [&]() -> Task<std::expected<Whole, HttpError>> {
               auto response = co_await client.send(std::move(request));
               if (!response) co_return std::unexpected(response.error());
               auto body = co_await response->read_all(SIZE_MAX);
               if (!body) co_return std::unexpected(body.error());
               co_return Whole{response->status, response->headers, std::move(*body)};
             },
             asio::use_future)
      .get();
}

TEST(HttpClient, IdleConnectionsCloseAfterTheIdleTimeOrWhenTheirPeerClosesThem) {
  FakeHttpServer fake;
  OutgoingOptions options;
  options.timeout = 10s;
  options.proxies = {};
  options.idle_timeout = 300ms;
  auto client = *HttpClient::create(options);

  // Kept while in use again and again within the idle time, closed once idle for longer.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(call_on_worker(client, post(fake.url("/"))));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(fake.connections_accepted(), 1u);
  EXPECT_EQ(fake.connections_closed(), 0u);
  EXPECT_TRUE(eventually([&] { return fake.connections_closed() == 1; }, 3s));
  ASSERT_TRUE(call_on_worker(client, post(fake.url("/"))));
  EXPECT_EQ(fake.connections_accepted(), 2u);
  ASSERT_TRUE(eventually([&] { return fake.connections_closed() == 2; }, 3s));

  // A peer that closes a kept-alive connection without saying so: the client closes its end at
  // once, without waiting for the next call.
  FakeHttpServer closing;
  FakeReply raw;
  raw.mode = Mode::Raw;
  raw.body = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  closing.reply_with(raw);
  OutgoingOptions patient = options;
  patient.idle_timeout = 60s;
  auto other = *HttpClient::create(patient);
  const std::size_t before = open_descriptors();
  ASSERT_TRUE(call_on_worker(other, post(closing.url("/"))));
  EXPECT_TRUE(eventually(
      [&] { return closing.connections_closed() == 1 && open_descriptors() == before; }, 2s))
      << "the client kept a connection its peer had closed";
}

// A kept-alive connection whose peer closes it as the next request arrives, before any reply
// byte: the request goes again once, on a fresh connection. Not so once reply bytes have arrived,
// nor on a fresh connection.
TEST(HttpClient, RetriesOnceOnAFreshConnectionWhenAKeptAliveOneProvesClosed) {
  FakeReply close;
  close.mode = Mode::Close;
  FakeReply partial;
  partial.mode = Mode::Raw;
  partial.body = "HTTP/1.1 200 OK\r\nContent-Le";
  struct Case {
    const char* name;
    FakeReply second;  // the reply to the second request on the first connection
    bool retried;
  } cases[] = {{"closed unanswered", close, true}, {"closed inside the head", partial, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer fake([&, calls = std::make_shared<std::atomic<int>>(0)](
                            const testing::RecordedRequest& request) {
      if (request.connection == 1 && ++*calls == 2) return c.second;
      return FakeReply::json("\"ok\"");
    });
    auto client = make_client(10s);
    ASSERT_TRUE(call(client, post(fake.url("/"))));
    auto again = call(client, post(fake.url("/"), "again"));
    if (c.retried) {
      ASSERT_TRUE(again) << http_error_debug(again.error());
      EXPECT_EQ(again->body, "\"ok\"");
      EXPECT_EQ(fake.connections_accepted(), 2u);
      ASSERT_EQ(fake.request_count(), 3u);
      EXPECT_EQ(fake.requests()[2].body, "again");
    } else {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind, HttpError::Kind::Request);
      EXPECT_EQ(fake.request_count(), 2u);
    }
  }

  FakeHttpServer closing;
  closing.reply_with(close);
  auto fresh = make_client(10s);
  auto failed = call(fresh, post(closing.url("/")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, HttpError::Kind::Request);
  EXPECT_EQ(closing.request_count(), 1u);
}

TEST(HttpClient, SendsProxyCredentialsAsBasicAndRefusesAProxyOfAnotherScheme) {
  FakeHttpServer target;
  testing::FakeForwardProxy proxy;
  OutgoingOptions options;
  options.timeout = 10s;
  options.proxies = {};
  options.proxies.http = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
  auto client = *HttpClient::create(options);
  ASSERT_TRUE(call(client, post(target.url("/x"))));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(find_header(proxy.requests()[0].headers, "proxy-authorization"), "Basic dXNlcjpwQHNz");

  FakeHttpServer socks;  // never reached
  options.proxies.http = "socks5://127.0.0.1:" + std::to_string(socks.port());
  auto refusing = *HttpClient::create(options);
  auto failed = call(refusing, post(target.url("/x")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, HttpError::Kind::Request);
  EXPECT_NE(failed.error().detail.find("socks5"), std::string::npos) << failed.error().detail;
  EXPECT_EQ(socks.connections_accepted(), 0u);
}

TEST(ProxySettings, ReadsTheVariablesUpperCaseFirstAndNoneUnderCgi) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<std::string> http;
    std::optional<std::string> https;
  } cases[] = {
      {{}, {}, {}},
      {{{"HTTP_PROXY", "http://a:1"}, {"http_proxy", "http://b:1"}}, "http://a:1", {}},
      {{{"http_proxy", "http://b:1"}}, "http://b:1", {}},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://b:1"}}, "http://b:1", {}},
      {{{"https_proxy", "http://s:1"}}, {}, "http://s:1"},
      {{{"ALL_PROXY", "http://all:1"}, {"HTTPS_PROXY", "http://s:1"}},
       "http://all:1",
       "http://s:1"},
      {{{"all_proxy", "socks5://all:1"}}, "socks5://all:1", "socks5://all:1"},
      {{{"HTTP_PROXY", "proxy.local:3128"}}, "http://proxy.local:3128", {}},
      {{{"HTTP_PROXY", "http://a:1"}, {"HTTPS_PROXY", "http://s:1"}, {"REQUEST_METHOD", "GET"}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    auto settings = ProxySettings::from_lookup([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(settings.http, c.http);
    EXPECT_EQ(settings.https, c.https);
    EXPECT_EQ(settings.proxy_for("http", "example.com"), c.http);
    EXPECT_EQ(settings.proxy_for("https", "example.com"), c.https);
  }
}

TEST(ProxySettings, NoProxyExemptsDomainsSubdomainsAddressesAndNetworks) {
  auto settings = ProxySettings::from_lookup([](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HTTP_PROXY") return "http://proxy:1";
    if (std::string_view(name) == "no_proxy")
      return " example.com, .internal.net,10.0.0.0/8 ,::1, 192.168.1.7";
    return std::nullopt;
  });
  struct Case {
    const char* host;
    bool bypass;
  } cases[] = {
      {"example.com", true}, {"api.example.com", true}, {"badexample.com", false},
      {"EXAMPLE.com", true}, {"internal.net", true},    {"a.internal.net", true},
      {"10.1.2.3", true},    {"11.1.2.3", false},       {"[::1]", true},
      {"192.168.1.7", true}, {"192.168.1.8", false},    {"openai.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings.bypasses(c.host), c.bypass) << c.host;
    EXPECT_EQ(settings.proxy_for("http", c.host).has_value(), !c.bypass) << c.host;
  }
  ProxySettings all;
  all.http = "http://proxy:1";
  all.no_proxy = {"*"};
  EXPECT_FALSE(all.proxy_for("http", "127.0.0.1"));
}

TEST(Runtime, RunsTheMainTaskOnTheCallingThreadAndSpreadsWorkOverItsWorkers) {
  auto made = Runtime::create(3);
  ASSERT_TRUE(made);
  auto& rt = **made;
  EXPECT_EQ(rt.thread_count(), 3u);
  const auto caller = std::this_thread::get_id();
  auto ran_on =
      rt.block_on([]() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());
  EXPECT_EQ(ran_on, caller);

  // Work spawned from the main task runs on the workers, one after another, and the main task
  // waits for it without holding a worker.
  auto workers = rt.block_on([&rt]() -> Task<std::vector<std::thread::id>> {
    std::vector<std::thread::id> ids;
    const auto executors = rt.worker_executors();
    for (int i = 0; i < 6; ++i)
      ids.push_back(co_await asio::co_spawn(
          executors[i % 3], []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); },
          asio::use_awaitable));
    co_return ids;
  }());
  const std::set<std::thread::id> distinct(workers.begin(), workers.end());
  EXPECT_EQ(distinct.size(), 3u);
  EXPECT_FALSE(distinct.contains(caller));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(workers[i], workers[i + 3]) << i;

  EXPECT_THROW(rt.block_on([]() -> Task<int> {
    throw std::runtime_error("boom");
    co_return 1;
  }()),
               std::runtime_error);
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 7; }()), 7);
}

}  // namespace
}  // namespace tarnwick::net
