// Scriptable HTTP/1.1 peers for tests, on Beast, listening on 127.0.0.1 with a port of the
// system's choice. Each runs its own io_context on its own thread, so a stalled reply in the fake
// never holds up the code under test.
//
// FakeHttpServer plays a local model or a remote service: a script maps each request to a reply
// (whole, chunked, slow, endless, broken off, stalled, raw bytes), and the fake records requests
// and counts connections and body bytes written. FakeForwardProxy is a plain HTTP forward proxy
// that records what it relays; it only relays to loopback targets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_types.h"
#include "support/eventually.h"

namespace tarnwick::testing {

struct RecordedRequest {
  std::string method;
  std::string target;    // as sent: origin form, or absolute form through a proxy
  net::Headers headers;  // names in lower case, in arrival order
  std::string body;
  std::size_t connection = 0;  // 1 for the first connection accepted, 2 for the next, ...
};

struct FakeReply {
  enum class Mode {
    Whole,      // head with Content-Length, then `body`
    Chunked,    // chunked head, then `chunks` one by one, `interval` apart, then the last chunk
    Forever,    // chunked head, then `chunks` round and round, `interval` apart, until the peer
                // goes away or `max_chunks` have gone out
    BreakOff,   // chunked head and `chunks`, then the connection closes without the last chunk
    Stall,      // no reply at all; the connection is held until the peer goes away
    StallBody,  // head announcing `body.size() * 2` bytes, `body`, then nothing more
    Raw,        // `body` written as it is (status line included), then `chunks` likewise,
                // `interval` apart, then the connection closes
    Close,      // the connection closes without a reply
  };
  Mode mode = Mode::Whole;
  unsigned status = 200;
  std::string reason;  // empty: the standard phrase of `status`
  net::Headers headers;
  std::string body;
  std::vector<std::string> chunks;
  std::chrono::milliseconds interval{0};
  std::chrono::milliseconds delay{0};  // before the head
  std::size_t max_chunks = 100000;
  bool close = false;  // close the connection after this reply

  static FakeReply json(std::string body, unsigned status = 200);
};

class FakeHttpServer {
 public:
  using Script = std::function<FakeReply(const RecordedRequest&)>;

  // Without a script every request gets 200 with the body "{}". `threads` serve the connections
  // (more than one only for load: the script is then called from several threads).
  explicit FakeHttpServer(Script script = {}, unsigned threads = 1);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  unsigned short port() const;
  std::string url(std::string_view path = "") const;  // "http://127.0.0.1:<port>" + path

  void set_script(Script script);
  void reply_with(FakeReply reply);  // every request gets this reply

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connections_accepted() const;
  std::size_t connections_closed() const;  // connections that have ended, by either side
  std::size_t body_bytes_written() const;  // reply body bytes handed to the kernel so far

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class FakeForwardProxy {
 public:
  FakeForwardProxy();
  ~FakeForwardProxy();
  FakeForwardProxy(const FakeForwardProxy&) = delete;
  FakeForwardProxy& operator=(const FakeForwardProxy&) = delete;

  unsigned short port() const;
  std::string url() const;                        // "http://127.0.0.1:<port>"
  std::vector<RecordedRequest> requests() const;  // what it relayed, absolute targets

 private:
  FakeHttpServer::Script relay();
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace tarnwick::testing
