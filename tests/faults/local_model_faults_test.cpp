// Faults of the local model: each non-streaming request falls back on the keyword classifier and
// is still answered, within the model's time limit and without holding what the model sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/builders.h"
#include "support/curl_client.h"
#include "support/process_probe.h"
#include "support/proxy_harness.h"

namespace tarnwick::faults {
namespace {

using namespace std::chrono_literals;
using testing::chat_body;
using testing::curl_perform;
using testing::CurlReply;
using testing::CurlRequest;
using testing::FakeReply;
using testing::json_post;
using testing::live_heap_bytes;
using testing::ProxyHarness;
using testing::verdict_reply;
using Clock = std::chrono::steady_clock;

// "architecture" makes the keyword classifier choose a remote-only intent, so a fallback is seen
// as a forwarded request.
CurlReply ask(const ProxyHarness& proxy) {
  CurlRequest request = json_post(proxy.url(), chat_body("please design the architecture"));
  request.timeout = 20s;
  return curl_perform(request);
}

TEST(LocalModelHangs, EachRequestFallsBackAfterTheModelTimeLimitConcurrently) {
  ProxyHarness proxy([](config::Config& c) { c.llm.timeout_secs = 1; });
  FakeReply stall;
  stall.mode = FakeReply::Mode::Stall;
  proxy.local_model.reply_with(stall);

  // Nothing remembers the earlier failure: the second round waits out the limit again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    constexpr int kRequests = 4;
    const auto start = Clock::now();
    std::vector<std::future<std::pair<CurlReply, Clock::duration>>> replies;
    for (int i = 0; i < kRequests; ++i) {
      replies.push_back(std::async(std::launch::async, [&] {
        const auto own_start = Clock::now();
        CurlReply reply = ask(proxy);
        return std::pair{std::move(reply), Clock::now() - own_start};
      }));
    }
    for (auto& future : replies) {
      const auto [reply, took] = future.get();
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, R"({"ok":true})");
      EXPECT_GE(took, 900ms);
      EXPECT_LT(took, 3s);
    }
    // The waits overlap: no request queues behind another's time limit.
    EXPECT_LT(Clock::now() - start, 3s);
  }
  EXPECT_EQ(proxy.remote.request_count(), 8u);
}

TEST(LocalModelEndlessBody, FallsBackWithoutHoldingTheBody) {
  ProxyHarness proxy([](config::Config& c) { c.llm.timeout_secs = 2; });
  proxy.local_model.reply_with(testing::endless_json_reply());

  const std::size_t heap_before = live_heap_bytes();
  std::size_t heap_peak = heap_before;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      heap_peak = std::max(heap_peak, live_heap_bytes());
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto start = Clock::now();
  const CurlReply reply = ask(proxy);
  done = true;
  sampler.join();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_LT(Clock::now() - start, 4s);
  // The read stops at a bound of a few megabytes and the transfer is dropped.
  EXPECT_LT(heap_peak - heap_before, 48u * 1024 * 1024);
  EXPECT_LT(proxy.local_model.body_bytes_written(), 64u * 1024 * 1024);
}

TEST(LocalModelGarbage, EveryKindFallsBackAtOnce) {
  struct Case {
    const char* name;
    FakeReply reply;
  };
  auto raw = [](std::string bytes) {
    FakeReply r;
    r.mode = FakeReply::Mode::Raw;
    r.body = std::move(bytes);
    return r;
  };
  FakeReply html = FakeReply::json("<html>busy</html>");
  html.headers = {{"Content-Type", "text/html"}};
  FakeReply binary = FakeReply::json(std::string("\xff\xfe\x00\x01garbage", 11));
  const Case cases[] = {
      {"not HTTP", raw("SSH-2.0-OpenSSH_9.2\r\n")},
      {"closed at once",
       [] {
         FakeReply r;
         r.mode = FakeReply::Mode::Close;
         return r;
       }()},
      {"HTML page", html},
      {"binary bytes", binary},
      {"JSON of another shape", FakeReply::json(R"({"choices":"none"})")},
      {"verdict that is no JSON", verdict_reply("ARCH\\\"{", "0.5")},
      {"server error", FakeReply::json(R"({"error":"overloaded"})", 503)},
      {"length beyond the body", raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{}")},
  };
  ProxyHarness proxy([](config::Config& c) { c.llm.timeout_secs = 10; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy.local_model.reply_with(c.reply);
    const auto start = Clock::now();
    const CurlReply reply = ask(proxy);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_LT(Clock::now() - start, 3s);
  }
}

}  // namespace
}  // namespace tarnwick::faults
