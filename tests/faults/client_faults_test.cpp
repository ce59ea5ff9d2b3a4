// Faults of the client side: a client that goes away mid-stream, thousands of idle connections,
// and a client that trickles its header.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/http2_connection.h"
#include "support/builders.h"
#include "support/curl_client.h"
#include "support/process_probe.h"
#include "support/proxy_harness.h"
#include "support/raw_client.h"

namespace tarnwick::faults {
namespace {

using namespace std::chrono_literals;
using testing::chat_body;
using testing::curl_perform;
using testing::curl_stream;
using testing::CurlReply;
using testing::CurlRequest;
using testing::eventually;
using testing::FakeReply;
using testing::fd_listing;
using testing::json_post;
using testing::kStreamed;
using testing::open_fds;
using testing::Protocol;
using testing::protocol_name;
using testing::ProxyHarness;
using testing::raise_fd_limit;
using testing::RawClient;
using Clock = std::chrono::steady_clock;

// Five seconds bounds each health probe, so a stalled proxy fails the test instead of hanging it.
CurlRequest health_request(const ProxyHarness& proxy, Protocol protocol = Protocol::Http1) {
  CurlRequest health;
  health.url = proxy.url("/health");
  health.protocol = protocol;
  health.timeout = 5s;
  return health;
}

class ClientGoesAway : public ::testing::TestWithParam<Protocol> {};

// Each client leaves after a few chunks of an endless stream: the remote transfer is cancelled
// (its connection closes, it stops sending) and no descriptor stays open in the process.
TEST_P(ClientGoesAway, MidStreamCancelsTheRemoteTransferAndLeavesNoDescriptorOpen) {
  // Each harness listens on its own port, so every test starts with fresh counters on the fake
  // remote.
  ProxyHarness proxy;
  FakeReply endless;
  endless.mode = FakeReply::Mode::Forever;
  endless.headers = {{"Content-Type", "text/event-stream"}};
  endless.chunks = {"data: tick\n\n"};
  endless.interval = 5ms;
  proxy.remote.reply_with(endless);

  // One whole stream first, so that what the proxy's remote client sets up once is in place.
  FakeReply short_stream = endless;
  short_stream.mode = FakeReply::Mode::Chunked;
  proxy.remote.reply_with(short_stream);
  const CurlRequest warm_up =
      json_post(proxy.url(), chat_body("stream please", kStreamed), GetParam());
  ASSERT_EQ(curl_perform(warm_up).body, "data: tick\n\n");
  proxy.remote.reply_with(endless);
  // The baseline is taken after the warm-up, so descriptors the proxy keeps from its first remote
  // request are not counted as leaks.
  const std::size_t baseline = open_fds();
  const std::string before = fd_listing();

  constexpr int kClients = 12;
  for (int i = 0; i < kClients; ++i) {
    CurlRequest request = json_post(proxy.url(), chat_body("stream please", kStreamed), GetParam());
    request.timeout = 10s;
    std::size_t got = 0;
    // Each event is 12 bytes, so returning false once 60 bytes have arrived leaves after about
    // five events. Pieces that arrive merged make it sooner.
    request.on_data = [&got](std::string_view piece) {
      got += piece.size();
      return got < 60;  // leave after a few events
    };
    const CurlReply outcome = curl_stream(request);
    // Stopping from the data callback makes curl end the transfer with CURLE_WRITE_ERROR. The 200
    // status shows the stream had started.
    EXPECT_EQ(outcome.code, CURLE_WRITE_ERROR);
    EXPECT_EQ(outcome.status, 200);
  }
  // Each abandoned stream must end its own remote connection, so all 12 closes are awaited.
  EXPECT_TRUE(eventually([&] { return proxy.remote.connections_closed() == kClients; }, 10s))
      << proxy.remote.connections_closed() << " of " << kClients << " remote transfers ended";
  const std::size_t sent = proxy.remote.body_bytes_written();
  // The remote writes a chunk every 5 ms, so 100 ms with no growth in bytes written means no
  // remote transfer is still sending.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(proxy.remote.body_bytes_written(), sent) << "a remote transfer is still running";
  // Closing a descriptor may lag the client's departure, so this polls. The listing before and
  // after goes into the failure message to show what leaked.
  EXPECT_TRUE(eventually([&] { return open_fds() <= baseline; }, 10s))
      << open_fds() << " descriptors open, " << baseline << " before:\n"
      << before << "now:\n"
      << fd_listing();
  // The proxy must still serve a request on the same protocol after all the departures.
  EXPECT_EQ(curl_perform(health_request(proxy, GetParam())).status, 200);
}

// The remote sends its head and one event, then nothing (its time limit is 10 s): the client
// leaving must close the remote connection at once, and the proxy goes on serving.
TEST_P(ClientGoesAway, WhileTheRemoteIsSilentTheRemoteConnectionClosesAtOnce) {
  ProxyHarness proxy;
  FakeReply silent;
  // StallBody sends the head and body, then holds the connection open without ending it.
  silent.mode = FakeReply::Mode::StallBody;
  silent.headers = {{"Content-Type", "text/event-stream"}};
  silent.body = "data: first\n\n";
  proxy.remote.reply_with(silent);

  CurlRequest request = json_post(proxy.url(), chat_body("stream please", kStreamed), GetParam());
  request.timeout = 10s;
  std::string got;
  request.on_data = [&got](std::string_view piece) {
    got += piece;
    return false;  // leave on the first event
  };
  const CurlReply outcome = curl_stream(request);
  EXPECT_EQ(outcome.code, CURLE_WRITE_ERROR);
  EXPECT_EQ(got, "data: first\n\n");
  // Two seconds is well under the remote's 10 s limit, so a close within it comes from the proxy,
  // not the remote.
  EXPECT_TRUE(eventually([&] { return proxy.remote.connections_closed() == 1; }, 2s))
      << "the remote connection is still open after the client left";

  FakeReply whole = silent;
  whole.mode = FakeReply::Mode::Chunked;
  whole.chunks = {"data: one\n\n", "data: two\n\n", "data: [DONE]\n\n"};
  proxy.remote.reply_with(whole);
  // Clearing the callback lets curl_perform collect the whole body.
  request.on_data = {};
  request.timeout = 5s;
  const CurlReply next = curl_perform(request);
  EXPECT_EQ(next.code, CURLE_OK);
  EXPECT_EQ(next.body, "data: one\n\ndata: two\n\ndata: [DONE]\n\n");
  // Two accepted connections mean the second request got a new remote connection, not the one left
  // open by the stall.
  EXPECT_EQ(proxy.remote.connections_accepted(), 2u) << "the abandoned connection was reused";
}

INSTANTIATE_TEST_SUITE_P(Protocols, ClientGoesAway,
                         ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return protocol_name(info.param); });

// Connects without sending anything; the descriptor is closed on destruction.
class IdleSocket {
 public:
  // A blocking connect against loopback succeeds once the server's listen queue takes it, even
  // before the proxy accepts. connected_ stays false if the socket or the connect fails.
  explicit IdleSocket(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~IdleSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  IdleSocket(const IdleSocket&) = delete;
  IdleSocket& operator=(const IdleSocket&) = delete;
  bool connected() const { return connected_; }
  // True once the server has closed its end.
  bool closed_by_peer() const {
    // The zero timeout makes this a check of the moment. Nothing readable means the peer is still
    // open.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte;
    // A read of 0 bytes (end of file) or an error counts as closed. A byte of data means the peer
    // is still there.
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(ManyIdleConnections, OthersAreStillServedAndTheIdleLimitClosesThemAll) {
  // 5000 connections is enough to test whether idle sockets starve new clients and whether the
  // idle sweep reaches all of them.
  constexpr std::size_t kIdle = 5000;
  // Both ends of every connection live in this process, plus the proxy's own descriptors.
  if (raise_fd_limit(2 * kIdle + 1024) < 2 * kIdle + 512)
    GTEST_SKIP() << "the hard limit on open files is below " << 2 * kIdle + 512;
  // A 3 s idle limit keeps the test short. The later check that closing took at least 3 s shows
  // the limit, not some other cause, ended the connections.
  ProxyHarness proxy({}, [](server::ConnectionLimits& l) { l.idle_timeout = 3s; });
  std::vector<std::unique_ptr<IdleSocket>> idle;
  idle.reserve(kIdle);
  const auto opened = Clock::now();
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<IdleSocket>(proxy.port()));
    ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
  }

  // Both protocols must get through promptly with 5000 idle connections held open.
  for (const Protocol protocol : {Protocol::Http1, Protocol::Http2}) {
    const auto start = Clock::now();
    const CurlReply reply = curl_perform(health_request(proxy, protocol));
    EXPECT_EQ(reply.status, 200) << protocol_name(protocol);
    EXPECT_LT(Clock::now() - start, 2s) << protocol_name(protocol);
  }

  // Polling all sockets on each try gives closing up to 20 s, so a slow sweep over 5000
  // connections still passes.
  const bool all_closed = eventually(
      [&] {
        for (const auto& socket : idle)
          if (!socket->closed_by_peer()) return false;
        return true;
      },
      20s);
  EXPECT_TRUE(all_closed);
  EXPECT_GE(Clock::now() - opened, 3s) << "idle connections closed before their limit";
  EXPECT_EQ(curl_perform(health_request(proxy)).status, 200);
}

TEST(SlowHeaderClient, IsCutOffAtTheHeaderLimitWhileOthersAreServed) {
  // The HTTP/2 case starts a HEADERS frame whose 64-byte block never arrives, so the header stage
  // never finishes.
  std::string http2_trickle(server::kHttp2Preface);
  http2_trickle += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);  // SETTINGS
  // A HEADERS frame announcing 64 bytes of header block, never completed.
  http2_trickle += std::string("\x00\x00\x40\x01\x04\x00\x00\x00\x01", 9);
  http2_trickle += std::string(64, '\x00');
  struct Case {
    const char* name;
    std::string preamble;  // sent at once
    std::string trickle;   // sent one byte every 100 ms
  };
  // The HTTP/1 head never reaches its blank line, and 200 bytes at one per 100 ms would take 20 s.
  // Splitting at 24 + 9 + 9 sends the preface and both 9-byte frame headers at once, so only the
  // 64 block bytes trickle.
  const Case cases[] = {
      {"http1", "",
       "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a')},
      {"http2", http2_trickle.substr(0, 24 + 9 + 9), http2_trickle.substr(24 + 9 + 9)},
  };
  // With a 1 s header limit, a cut-off is expected after 900 ms and well before the 4 s bound.
  ProxyHarness proxy({}, [](server::ConnectionLimits& l) { l.header_timeout = 1s; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient slow(proxy.port());
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(slow.send(c.preamble));
    const auto start = Clock::now();
    std::size_t sent = 0;
    bool cut_off = false;
    // The 5 s cap ends the loop if the proxy never cuts the client off, so cut_off stays false and
    // the test fails.
    while (Clock::now() - start < 5s && sent < c.trickle.size()) {
      // Either a failed send or end of file on the read counts as the proxy ending the connection.
      if (!slow.send(c.trickle.substr(sent, 1))) {
        cut_off = true;
        break;
      }
      ++sent;
      slow.read_for(100ms);
      if (slow.eof()) {
        cut_off = true;
        break;
      }
      // After about 500 ms, still inside the 1 s limit, a second client must be served while the
      // slow one holds its connection.
      if (sent == 5) {
        const CurlReply other = curl_perform(health_request(proxy));
        EXPECT_EQ(other.status, 200);
      }
    }
    const auto took = Clock::now() - start;
    EXPECT_TRUE(cut_off);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4s);
  }
  // After both slow clients are cut off, the proxy must still answer.
  EXPECT_EQ(curl_perform(health_request(proxy)).status, 200);
}

}  // namespace
}  // namespace tarnwick::faults
