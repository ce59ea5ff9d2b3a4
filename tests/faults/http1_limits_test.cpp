// Hostile HTTP/1.1 framing against the whole proxy: every framing line is bounded in bytes, a
// bad one is refused at once, and a slow body is bounded by its silences, not its length.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/builders.h"
#include "support/process_probe.h"
#include "support/proxy_harness.h"
#include "support/raw_client.h"

namespace tarnwick::faults {
namespace {

using namespace std::chrono_literals;
using testing::chat_body;
using testing::live_heap_bytes;
using testing::ProxyHarness;
using testing::RawClient;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kChatHead =
    "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
constexpr std::string_view kChunkedHead =
    "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";

bool readable(const RawClient& client) {
  pollfd p{client.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A head of exactly `size` bytes, blank line included, made of small fields.
std::string head_of(std::size_t size) {
  std::string head = "GET /health HTTP/1.1\r\nHost: x\r\n";
  for (int n = 0;; ++n) {
    const std::string name = "x-f" + std::to_string(n) + ": ";
    const std::size_t left = size - head.size() - 2;  // room before the blank line
    const bool last = left <= name.size() + 2 + 60;
    head += name + std::string(last ? left - name.size() - 2 : 40, 'v') + "\r\n";
    if (last) break;
  }
  return head + "\r\n";
}

struct FramingCase {
  const char* name;
  std::string prefix;  // sent at once
  char filler;         // then this byte, over and over, until the reply comes (0: nothing)
  std::string status_line;
};

// Each shape would make a parser without limits buffer whatever follows, or wait out the body
// limit: here each is answered within moments, with the connection closed, while the proxy
// holds no more than a read or two of it.
TEST(Http1Framing, EveryFramingLineIsBoundedAndABadOneRefusedAtOnce) {
  const FramingCase cases[] = {
      {"endless chunk extension", std::string(kChunkedHead) + "1;a=", 'a', "HTTP/1.1 400"},
      {"endless leading zeros", std::string(kChunkedHead), '0', "HTTP/1.1 400"},
      {"endless trailer", std::string(kChunkedHead) + "1\r\n{\r\n0\r\nx-t: ", 't', "HTTP/1.1 400"},
      {"chunk size beyond the body limit", std::string(kChunkedHead) + "300000\r\n", 0,
       "HTTP/1.1 413"},
      {"chunk line ended by a bare LF", std::string(kChunkedHead) + "5\nhello", 0, "HTTP/1.1 400"},
      {"chunk data not ended by CRLF", std::string(kChunkedHead) + "1\r\n{xx", 0, "HTTP/1.1 400"},
      {"endless header field", std::string(kChatHead) + "x-long: ", 'h', "HTTP/1.1 431"},
      {"endless request line", "GET /", 'p', "HTTP/1.1 431"},
      {"69,624 bytes of small fields", head_of(69624), 0, "HTTP/1.1 431"},
      {"a head one byte over the limit", head_of(64 * 1024 + 1), 0, "HTTP/1.1 431"},
  };
  ProxyHarness proxy;
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(proxy.port());
    ASSERT_TRUE(client.connected());
    const std::size_t heap_before = live_heap_bytes();
    const auto start = Clock::now();
    ASSERT_TRUE(client.send(c.prefix));
    const std::string filler(16 * 1024, c.filler);
    std::size_t sent = 0;
    std::size_t peak = 0;
    // Up to 8 MiB: far beyond every bound, so a parser that buffers it shows.
    while (c.filler != 0 && !readable(client) && sent < 8 * 1024 * 1024 &&
           Clock::now() - start < 10s) {
      if (!client.send(filler)) break;
      sent += filler.size();
      peak = std::max(peak, live_heap_bytes());
    }
    const std::string reply = client.read_until("\r\n\r\n", 10s);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply.substr(0, 200);
    EXPECT_LT(took, 5s);
    client.read_all(5s);
    EXPECT_TRUE(client.eof()) << "the connection stays open after the refusal";
    const std::size_t grown = peak > heap_before ? peak - heap_before : 0;
    EXPECT_LT(grown, 2u * 1024 * 1024) << "held " << grown << " bytes after " << sent << " sent";
  }
}

TEST(Http1Framing, HeadLimitIsExact) {
  ProxyHarness proxy;
  RawClient client(proxy.port());
  ASSERT_TRUE(client.send(head_of(64 * 1024)));
  EXPECT_TRUE(client.read_until("\r\n\r\n", 5s).starts_with("HTTP/1.1 200")) << "at the limit";
}

// A body sent a byte at a time is read as long as no silence reaches the limit; a silence that
// does ends the read with the 400 reply, written before the connection closes.
TEST(Http1Framing, BodyLimitIsOnSilenceAndItsEndIsAnswered) {
  ProxyHarness proxy({}, [](server::ConnectionLimits& l) { l.body_timeout = 1s; });
  const std::string body = chat_body("please design the architecture");
  {
    RawClient slow(proxy.port());
    ASSERT_TRUE(slow.send(std::string(kChatHead) +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    const auto start = Clock::now();
    // Longer in all than the limit, each gap well within it.
    for (std::size_t i = 0; i < body.size(); i += 8) {
      ASSERT_TRUE(slow.send(body.substr(i, 8)));
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_GT(Clock::now() - start, 1500ms);
    EXPECT_TRUE(slow.read_until("\r\n\r\n", 10s).starts_with("HTTP/1.1 200"));
  }
  RawClient stalled(proxy.port());
  ASSERT_TRUE(stalled.send(std::string(kChatHead) + "Content-Length: 100\r\n\r\n{\"model\""));
  const auto start = Clock::now();
  const std::string reply = stalled.read_all(10s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
  EXPECT_NE(reply.find("Failed to buffer the request body: "), std::string::npos) << reply;
  EXPECT_TRUE(stalled.eof());
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace tarnwick::faults
