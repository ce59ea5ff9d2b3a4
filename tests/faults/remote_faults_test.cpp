// Faults of the remote service on the streaming and forwarding roads, over real sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/builders.h"
#include "support/curl_client.h"
#include "support/process_probe.h"
#include "support/proxy_harness.h"

namespace tarnwick::faults {
namespace {

using namespace std::chrono_literals;
using testing::chat_body;
using testing::curl_perform;
using testing::curl_stream;
using testing::CurlReply;
using testing::CurlRequest;
using testing::FakeReply;
using testing::json_post;
using testing::kStreamed;
using testing::live_heap_bytes;
using testing::Protocol;
using testing::protocol_name;
using testing::ProxyHarness;
using Clock = std::chrono::steady_clock;

CurlRequest chat(const ProxyHarness& proxy, bool stream, Protocol protocol) {
  CurlRequest request = json_post(
      proxy.url(), chat_body("please design the architecture", stream ? kStreamed : ""), protocol);
  request.timeout = 20s;
  return request;
}

// The proxy still answers a plain request after a fault.
void expect_still_serving(const ProxyHarness& proxy, Protocol protocol) {
  CurlRequest health;
  health.url = proxy.url("/health");
  health.protocol = protocol;
  const CurlReply reply = curl_perform(health);
  EXPECT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
}

class RemoteFault : public ::testing::TestWithParam<Protocol> {};

TEST_P(RemoteFault, StreamBrokenOffMidwayReachesTheClientAsABrokenTransfer) {
  ProxyHarness proxy;
  FakeReply broken;
  broken.mode = FakeReply::Mode::BreakOff;
  broken.headers = {{"Content-Type", "text/event-stream"}};
  broken.chunks = {"data: one\n\n", "data: two\n\n"};
  broken.interval = 20ms;
  proxy.remote.reply_with(broken);

  const CurlReply reply = curl_perform(chat(proxy, true, GetParam()));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "text/event-stream");
  // What arrived before the break is relayed; the end is not announced as a clean one. The proxy
  // sends both events before its reset, but curl drops DATA that it reads together with the
  // RST_STREAM, so on HTTP/2 the last event may be missing on the client's side.
  const std::string sent = "data: one\n\ndata: two\n\n";
  if (GetParam() == Protocol::Http1)
    EXPECT_EQ(reply.body, sent);
  else
    EXPECT_TRUE(reply.body.starts_with("data: one\n\n") && sent.starts_with(reply.body))
        << reply.body;
  EXPECT_NE(reply.code, CURLE_OK);
  expect_still_serving(proxy, GetParam());
}

TEST_P(RemoteFault, StreamStalledPastTheTimeLimitIsCutOffAtTheLimit) {
  ProxyHarness proxy([](config::Config& c) { c.server.upstream_timeout_secs = 1; });
  FakeReply stalled;
  stalled.mode = FakeReply::Mode::Chunked;
  stalled.headers = {{"Content-Type", "text/event-stream"}};
  stalled.chunks = {"data: early\n\n", "data: too late\n\n"};
  stalled.interval = 5s;
  proxy.remote.reply_with(stalled);

  const auto start = Clock::now();
  const CurlReply reply = curl_perform(chat(proxy, true, GetParam()));
  const auto took = Clock::now() - start;
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "data: early\n\n");
  EXPECT_NE(reply.code, CURLE_OK);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
  expect_still_serving(proxy, GetParam());
}

TEST_P(RemoteFault, MalformedReplyHeadBecomesAnUpstreamError) {
  struct Case {
    const char* name;
    std::string raw;
  };
  const Case cases[] = {
      {"no status line", "garbage\r\n\r\n"},
      {"bad status code", "HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\n{}"},
      {"broken header line", "HTTP/1.1 200 OK\r\nContent-Length 2\r\n\r\n{}"},
      {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Le"},
  };
  ProxyHarness proxy;
  for (const Case& c : cases) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stream ? ", streaming" : ", forwarded"));
      FakeReply raw;
      raw.mode = FakeReply::Mode::Raw;
      raw.body = c.raw;
      proxy.remote.reply_with(raw);
      const CurlReply reply = curl_perform(chat(proxy, stream, GetParam()));
      EXPECT_EQ(reply.code, CURLE_OK);
      EXPECT_EQ(reply.status, 502);
      EXPECT_NE(reply.body.find("\"code\":\"UPSTREAM_ERROR\""), std::string::npos) << reply.body;
    }
  }
  expect_still_serving(proxy, GetParam());
}

// An endless non-streaming reply is read up to its bound, then answered as a read failure; the
// remote transfer stops there.
TEST_P(RemoteFault, EndlessWholeReplyIsCutAtItsBoundAndAnsweredAsAReadFailure) {
  ProxyHarness proxy([](config::Config& c) { c.server.upstream_timeout_secs = 30; });
  proxy.remote.reply_with(testing::endless_json_reply());

  const auto start = Clock::now();
  const CurlReply reply = curl_perform(chat(proxy, false, GetParam()));
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(reply.status, 502);
  EXPECT_NE(reply.body.find("Failed to read upstream response: body exceeded the limit of "
                            "33554432 bytes for url ("),
            std::string::npos)
      << reply.body;
  EXPECT_TRUE(testing::eventually([&] { return proxy.remote.connections_closed() == 1; }, 2s));
  EXPECT_LT(proxy.remote.body_bytes_written(), 64u * 1024 * 1024);
  expect_still_serving(proxy, GetParam());
}

// 100 MB relayed to a client that reads in bursts with pauses: the remote transfer waits for the
// client, so what the proxy holds stays bounded, and every byte arrives in order.
TEST_P(RemoteFault, HundredMegabyteStreamToASlowReaderKeepsMemoryBounded) {
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kChunks = 1600;  // 100 MiB
  ProxyHarness proxy([](config::Config& c) { c.server.upstream_timeout_secs = 60; });
  FakeReply big;
  big.mode = FakeReply::Mode::Forever;
  big.headers = {{"Content-Type", "text/event-stream"}};
  std::string chunk(kChunk, 'x');
  for (std::size_t i = 0; i < kChunk; i += 4096) chunk[i] = '\n';
  big.chunks = {chunk};
  big.max_chunks = kChunks;
  proxy.remote.reply_with(big);

  const std::size_t heap_before = live_heap_bytes();
  std::size_t heap_peak = heap_before;
  std::atomic<std::size_t> received{0};
  std::size_t worst_lead = 0;
  std::size_t pauses = 0;
  std::size_t next_pause = 2 * 1024 * 1024;
  CurlRequest request = chat(proxy, true, GetParam());
  request.timeout = 50s;
  request.buffer_size = 16 * 1024;
  request.on_data = [&](std::string_view piece) {
    received += piece.size();
    // Four times, stop reading for a while and see how far the remote got ahead of us.
    if (pauses < 4 && received >= next_pause) {
      std::this_thread::sleep_for(500ms);
      const std::size_t written = proxy.remote.body_bytes_written();
      worst_lead = std::max(worst_lead, written > received ? written - received : 0);
      heap_peak = std::max(heap_peak, live_heap_bytes());
      ++pauses;
      next_pause += 16 * 1024 * 1024;
    }
    return true;
  };
  const CurlReply reply = curl_stream(request);
  EXPECT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(received.load(), kChunk * kChunks);
  EXPECT_EQ(pauses, 4u);
  // In flight while the client sleeps: kernel buffers of both hops, the client's HTTP/2 window
  // and the remote client's bounded stream buffer; far below the 100 MiB.
  EXPECT_LT(worst_lead, 48u * 1024 * 1024);
  EXPECT_LT(heap_peak - heap_before, 16u * 1024 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Protocols, RemoteFault,
                         ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return protocol_name(info.param); });

}  // namespace
}  // namespace tarnwick::faults
