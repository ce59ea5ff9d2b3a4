#include "net/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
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
  ClientOptions options;
  options.timeout = timeout;
  options.proxies = {};
  return *HttpClient::create(std::move(options));
}

ClientRequest post(std::string url, std::string body = "{\"a\":1}") {
  ClientRequest request;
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
std::expected<Whole, HttpError> call(const HttpClient& client, ClientRequest request) {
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
  ClientRequest request;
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
    auto response = co_await on_worker(0, [&]() -> Task<std::expected<ClientResponse, HttpError>> {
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
    auto response = co_await on_worker(0, [&]() -> Task<std::expected<ClientResponse, HttpError>> {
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

TEST(HttpClient, UsesOnlyTheProxyItWasGivenNeverLibcurlsOwnEnvironmentLookup) {
  FakeHttpServer target([](const testing::RecordedRequest&) { return FakeReply::json("\"t\""); });
  testing::FakeForwardProxy proxy;
  const std::string url = target.url("/v1/chat/completions");

  // A dead proxy in the environment that libcurl would pick up by itself.
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  setenv("http_proxy", dead.c_str(), 1);
  setenv("ALL_PROXY", dead.c_str(), 1);
  auto direct = make_client(10s);
  auto result = call(direct, post(url));
  unsetenv("http_proxy");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(result) << http_error_debug(result.error());
  EXPECT_EQ(result->body, "\"t\"");

  ClientOptions options;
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
    for (int i = 0; i < 6; ++i)
      ids.push_back(co_await asio::co_spawn(
          rt.executor(), []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); },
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
