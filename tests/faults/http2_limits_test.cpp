// Hostile HTTP/2 clients against the whole proxy, over raw frames: what one connection may hold
// is bounded by its windows, a request whose client left is never served or is cancelled, every
// reply write is bounded in time, and protocol errors say what they are.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "faults/h2_wire.h"
#include "support/builders.h"
#include "support/curl_client.h"
#include "support/process_probe.h"
#include "support/proxy_harness.h"
#include "support/raw_client.h"

namespace tarnwick::faults {
namespace {

using namespace std::chrono_literals;
using testing::chat_body;
using testing::CurlRequest;
using testing::eventually;
using testing::FakeReply;
using testing::live_heap_bytes;
using testing::Protocol;
using testing::ProxyHarness;
using Clock = std::chrono::steady_clock;

H2Client::Fields chat_request() {
  return H2Client::request("POST", "/v1/chat/completions", {{"content-type", "application/json"}});
}

// A streaming chat request on stream 1, whole.
void send_streamed_chat(H2Client& client) {
  client.raw.send(
      client.headers(1, chat_request(), false) +
      h2_data(1, chat_body("please design the architecture", testing::kStreamed), true));
}

CurlRequest health_over_http2(const ProxyHarness& proxy) {
  CurlRequest health;
  health.url = proxy.url("/health");
  health.protocol = Protocol::Http2;
  health.timeout = 5s;
  return health;
}

struct ShapeCase {
  const char* name;
  std::function<std::string(H2Client&)> frames;
  std::optional<unsigned> status;       // on stream 1
  std::optional<std::uint32_t> goaway;  // the connection's end
  int receive_buffer = 0;               // > 0: a client that does not read while it sends
};

TEST(Http2Shapes, EachIsAnsweredAsWhatItIsWithinMoments) {
  H2Client::Fields big = H2Client::request("GET", "/health");
  for (int i = 0; i < 80; ++i) big.emplace_back("x-f" + std::to_string(i), std::string(1000, 'v'));
  const ShapeCase cases[] = {
      {"header list over 64 KiB", [&](H2Client& c) { return c.headers(1, big, true); }, 431,
       std::nullopt},
      {"DATA on stream 0", [](H2Client&) { return h2_data(0, "x", false); }, std::nullopt,
       NGHTTP2_PROTOCOL_ERROR},
      {"connection window overflow", [](H2Client&) { return h2_window_update(0, 0x7fffffff); },
       std::nullopt, NGHTTP2_FLOW_CONTROL_ERROR},
      {"PING flood while not reading",
       [](H2Client&) {
         std::string pings;
         for (int i = 0; i < 600000; ++i) pings += h2_frame(NGHTTP2_PING, 0, 0, "12345678");
         return pings;
       },
       std::nullopt, NGHTTP2_ENHANCE_YOUR_CALM, 4096},
  };
  ProxyHarness proxy;
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    H2Client client(proxy.port(), {}, c.receive_buffer);
    const auto start = Clock::now();
    const std::string frames = c.frames(client);
    if (c.receive_buffer > 0)
      client.send_until_stalled(frames, 500ms);
    else
      client.raw.send(frames);
    if (c.status) {
      EXPECT_TRUE(client.read_end_of(1, 5s));
      EXPECT_EQ(client.status[1], *c.status);
    }
    if (c.goaway) {
      EXPECT_TRUE(client.read_goaway(10s));
      EXPECT_EQ(client.goaway_code, c.goaway);
    }
    EXPECT_LT(Clock::now() - start, 10s);
  }
  EXPECT_EQ(testing::curl_perform(health_over_http2(proxy)).status, 200);
}

// Each of 100 streams per connection sends a body of 2 MiB - 16 KiB as fast as the windows
// allow and never ends it: what the proxy takes in is bounded by the connection's bound, not by
// the streams' sum.
TEST(Http2Limits, UnendedBodiesAreBoundedByTheConnectionNotTheStreams) {
  constexpr int kConnections = 2;
  constexpr int kStreams = 100;
  constexpr std::size_t kBody = 2 * 1024 * 1024 - 16 * 1024;
  ProxyHarness proxy;
  const std::size_t heap_before = live_heap_bytes();
  std::vector<std::unique_ptr<H2Client>> clients;
  std::vector<std::size_t> sent_per_connection(kConnections, 0);
  std::size_t peak = heap_before;
  for (int c = 0; c < kConnections; ++c) {
    auto client = std::make_unique<H2Client>(proxy.port());
    std::string opening;
    for (int s = 0; s < kStreams; ++s) opening += client->headers(1 + 2 * s, chat_request(), false);
    client->raw.send(opening);
    clients.push_back(std::move(client));
  }
  const std::string piece(16 * 1024, 'x');
  std::vector<std::vector<std::size_t>> sent(kConnections, std::vector<std::size_t>(kStreams, 0));
  auto last_progress = Clock::now();
  const auto start = Clock::now();
  while (Clock::now() - last_progress < 1500ms && Clock::now() - start < 20s) {
    for (int c = 0; c < kConnections; ++c) {
      H2Client& client = *clients[c];
      client.read_until({}, 10ms);
      std::int64_t connection_window =
          65535 + client.window_updates[0] - static_cast<std::int64_t>(sent_per_connection[c]);
      std::string out;
      for (int s = 0; s < kStreams && connection_window >= 16 * 1024; ++s) {
        const std::int32_t id = 1 + 2 * s;
        std::int64_t window = client.peer_initial_window + client.window_updates[id] -
                              static_cast<std::int64_t>(sent[c][s]);
        while (window >= 16 * 1024 && connection_window >= 16 * 1024 && sent[c][s] < kBody) {
          out += h2_data(id, piece, false);
          sent[c][s] += piece.size();
          sent_per_connection[c] += piece.size();
          window -= 16 * 1024;
          connection_window -= 16 * 1024;
        }
      }
      if (!out.empty()) {
        ASSERT_TRUE(client.raw.send(out));
        last_progress = Clock::now();
      }
      peak = std::max(peak, live_heap_bytes());
    }
  }
  const server::ConnectionLimits limits;
  for (int c = 0; c < kConnections; ++c) {
    EXPECT_LE(sent_per_connection[c], limits.max_connection_body + (1u << 20))
        << "connection " << c << " was let send " << sent_per_connection[c] << " bytes";
    EXPECT_FALSE(clients[c]->goaway_code) << "a client within its windows was sent away";
  }
  // Each body's string may hold up to twice what it got; a stream sum would be 200 MB each.
  const std::size_t grown = peak - heap_before;
  EXPECT_LT(grown, kConnections * (2 * (limits.max_connection_body + (1u << 20)) + (4u << 20)))
      << "held " << grown << " bytes";
  EXPECT_EQ(testing::curl_perform(health_over_http2(proxy)).status, 200);
}

// Streamed replies of many streams on one connection, their chunks of every size from a few
// bytes to beyond a read and a frame, reach the client byte for byte, however their sending is
// held back for the connection's bound on what it holds.
TEST(Http2Limits, ManyStreamsOfOneConnectionGetTheirStreamsWhole) {
  constexpr int kStreams = 12;
  ProxyHarness proxy;
  FakeReply events;
  events.mode = FakeReply::Mode::Chunked;
  events.headers = {{"Content-Type", "text/event-stream"}};
  std::string expected;
  for (const std::size_t size : {10u, 1023u, 1024u, 16391u, 70000u, 300000u, 5u}) {
    events.chunks.push_back(std::string(size, static_cast<char>('a' + events.chunks.size())));
    expected += events.chunks.back();
  }
  proxy.remote.reply_with(events);

  H2Client client(proxy.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1u << 30}});
  client.keep_data = true;
  const std::string body = chat_body("please design the architecture", testing::kStreamed);
  std::string frames = h2_window_update(0, (1u << 30) - 65535);
  for (int s = 0; s < kStreams; ++s)
    frames += client.headers(1 + 2 * s, chat_request(), false) + h2_data(1 + 2 * s, body, true);
  ASSERT_TRUE(client.raw.send(frames));
  int ended = 0;
  client.read_until(
      [&](const H2Frame& f) {
        const bool data_or_head = f.type == NGHTTP2_DATA || f.type == NGHTTP2_HEADERS;
        if (f.type == NGHTTP2_RST_STREAM || (data_or_head && (f.flags & NGHTTP2_FLAG_END_STREAM)))
          ++ended;
        return ended == kStreams;
      },
      20s);
  for (int s = 0; s < kStreams; ++s) {
    const std::int32_t id = 1 + 2 * s;
    EXPECT_EQ(client.status[id], 200u) << id;
    EXPECT_FALSE(client.reset_code.contains(id)) << id;
    EXPECT_TRUE(client.data[id] == expected)
        << "stream " << id << " got " << client.data[id].size() << " of " << expected.size();
  }
}

// 300 requests each reset right behind its body: not one reaches the local model or the remote
// service, and the connection goes on serving.
TEST(Http2Limits, StreamsResetBehindTheirRequestNeverRun) {
  ProxyHarness proxy;
  H2Client client(proxy.port());
  const std::string body = chat_body("please design the architecture");
  std::int32_t id = 1;
  for (int batch = 0; batch < 10; ++batch) {
    std::string frames;
    for (int i = 0; i < 30; ++i, id += 2) {
      frames += client.headers(id, chat_request(), false);
      frames += h2_data(id, body, true);
      frames += h2_rst(id, NGHTTP2_CANCEL);
    }
    ASSERT_TRUE(client.raw.send(frames));  // one write: read by the proxy together
    std::this_thread::sleep_for(20ms);
  }
  client.raw.send(client.headers(id, H2Client::request("GET", "/health"), true));
  EXPECT_TRUE(client.read_end_of(id, 5s));
  EXPECT_EQ(client.status[id], 200u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(proxy.local_model.request_count(), 0u);
  EXPECT_EQ(proxy.remote.request_count(), 0u);
}

// The reply on stream 1 got its head, then its stream was reset and the connection closed at
// the write limit of 500 ms from `start`.
void expect_lost_at_the_write_limit(H2Client& client, Clock::time_point start) {
  EXPECT_TRUE(client.read_end_of(1, 5s));
  EXPECT_EQ(client.status[1], 200u);
  EXPECT_EQ(client.reset_code[1], static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_TRUE(client.read_goaway(5s));
  EXPECT_EQ(client.goaway_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  client.raw.read_all(5s);
  EXPECT_TRUE(client.raw.eof()) << "the connection stays open";
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
}

// The client's window stays shut: the reply's HEADERS go out, its DATA cannot, and within the
// write limit the stream is reset and, with nothing else on it, the connection closed.
TEST(Http2Limits, ReplyTheWindowNeverTakesLosesStreamAndConnectionAtTheWriteLimit) {
  ProxyHarness proxy({}, [](server::ConnectionLimits& l) { l.write_timeout = 500ms; });
  H2Client client(proxy.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  const auto start = Clock::now();
  client.raw.send(client.headers(1, H2Client::request("GET", "/v1/models"), true));
  expect_lost_at_the_write_limit(client, start);
}

// The same for a relayed event stream, whether the chunk the window cannot take is the body's
// last or one with more behind it.
TEST(Http2Limits, StreamedChunkTheWindowNeverTakesLosesStreamAndConnectionAtTheWriteLimit) {
  FakeReply whole;
  whole.headers = {{"Content-Type", "text/event-stream"}};
  whole.body = "data: {\"x\":1}\n\ndata: [DONE]\n\n";
  FakeReply endless = whole;
  endless.mode = FakeReply::Mode::Forever;
  endless.chunks = {"data: {\"x\":1}\n\n"};
  endless.interval = 20ms;
  for (const FakeReply& remote : {whole, endless}) {
    SCOPED_TRACE(remote.mode == FakeReply::Mode::Whole ? "last chunk" : "endless stream");
    ProxyHarness proxy({}, [](server::ConnectionLimits& l) { l.write_timeout = 500ms; });
    proxy.remote.reply_with(remote);
    H2Client client(proxy.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    const auto start = Clock::now();
    send_streamed_chat(client);
    expect_lost_at_the_write_limit(client, start);
  }
}

// A relayed stream whose end comes with its last bytes ends in an empty DATA frame of its own:
// libcurl 7.88 can stall when the end rides on the last data.
TEST(Http2Limits, RelayedStreamEndsInAFrameOfItsOwn) {
  ProxyHarness proxy;
  FakeReply events;
  events.mode = FakeReply::Mode::Chunked;
  events.headers = {{"Content-Type", "text/event-stream"}};
  events.chunks = {std::string(3, 'a'), std::string(40000, 'b'), std::string(5000, 'c')};
  proxy.remote.reply_with(events);
  for (int i = 0; i < 5; ++i) {
    H2Client client(proxy.port());
    send_streamed_chat(client);
    std::optional<std::size_t> end_payload;
    ASSERT_TRUE(client.read_until(
        [&](const H2Frame& f) {
          if (f.stream != 1 || (f.flags & NGHTTP2_FLAG_END_STREAM) == 0) return false;
          if (f.type == NGHTTP2_DATA) end_payload = f.payload.size();
          return true;
        },
        5s));
    EXPECT_EQ(end_payload, 0u);
    EXPECT_EQ(client.data_bytes[1], 45003u);
  }
}

// A body trickled slower than the body limit in all, but never silent for that long, is read;
// a silence as long as the limit gets the 400 reply.
TEST(Http2Limits, BodyLimitIsOnSilenceAndItsEndIsAnswered) {
  ProxyHarness proxy({}, [](server::ConnectionLimits& l) { l.body_timeout = 1s; });
  H2Client client(proxy.port());
  const std::string body = chat_body("please design the architecture");
  client.raw.send(client.headers(1, chat_request(), false));
  const auto start = Clock::now();
  for (std::size_t i = 0; i < body.size(); i += 8) {
    const bool last = i + 8 >= body.size();
    ASSERT_TRUE(client.raw.send(h2_data(1, body.substr(i, 8), last)));
    if (!last) std::this_thread::sleep_for(200ms);
  }
  ASSERT_GT(Clock::now() - start, 1500ms);
  EXPECT_TRUE(client.read_end_of(1, 10s));
  EXPECT_EQ(client.status[1], 200u);

  client.raw.send(client.headers(3, chat_request(), false) + h2_data(3, "{\"model\"", false));
  const auto silent = Clock::now();
  EXPECT_TRUE(client.read_end_of(3, 10s));
  EXPECT_EQ(client.status[3], 400u);
  EXPECT_GE(Clock::now() - silent, 900ms);
  EXPECT_LT(Clock::now() - silent, 5s);
}

class ClientLeaves : public ::testing::TestWithParam<Protocol> {};

// A peer hangs; the client leaves while its request waits on it. The request is cancelled where
// it waits: the peer sees its connection closed within moments, long before the time limits (4 s).
TEST_P(ClientLeaves, WhileAPeerHangsItsCallIsCancelled) {
  for (const bool remote_hangs : {false, true}) {
    SCOPED_TRACE(remote_hangs ? "the remote service hangs" : "the local model hangs");
    ProxyHarness proxy([](config::Config& c) {
      c.llm.timeout_secs = 4;
      c.server.upstream_timeout_secs = 4;
    });
    FakeReply hang;
    hang.mode = FakeReply::Mode::Stall;
    testing::FakeHttpServer& peer = remote_hangs ? proxy.remote : proxy.local_model;
    peer.reply_with(hang);
    const std::string body = chat_body("please design the architecture");
    if (GetParam() == Protocol::Http1) {
      testing::RawClient client(proxy.port());
      client.send(
          "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
      ASSERT_TRUE(eventually([&] { return peer.request_count() == 1; }, 5s));
      client.close();
    } else {
      H2Client client(proxy.port());
      client.raw.send(client.headers(1, chat_request(), false) + h2_data(1, body, true));
      ASSERT_TRUE(eventually([&] { return peer.request_count() == 1; }, 5s));
      client.raw.send(h2_rst(1, NGHTTP2_CANCEL));
    }
    EXPECT_TRUE(eventually([&] { return peer.connections_closed() == 1; }, 2s));
    if (!remote_hangs) {
      EXPECT_EQ(proxy.remote.request_count(), 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, ClientLeaves,
                         ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return testing::protocol_name(info.param); });

}  // namespace
}  // namespace tarnwick::faults
