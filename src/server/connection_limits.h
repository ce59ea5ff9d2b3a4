// Connection-level limits of the listener: what one client may hold, and for how long.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnwick::server {

// Every wait on a client has a bound, so a slow or hostile client cannot hold a connection,
// a stream or buffered bytes forever. Values follow common production proxies (nginx, hyper).
struct ConnectionLimits {
  // Request line plus header fields (HTTP/1.1), or the decoded header list (HTTP/2).
  std::size_t header_limit = 64 * 1024;
  // From the first byte of a request to the end of its header block.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  // A kept-alive HTTP/1.1 connection, or an HTTP/2 connection with no open stream, is closed
  // after this long without a new request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  // Silence while a request body is read once the handler asks for it: no byte for this long
  // ends the read (the handler then answers).
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  // Each write to the client (HTTP/1.1), or each chunk accepted by the peer's flow-control
  // window (HTTP/2), must complete within this time.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // HTTP/2 SETTINGS_MAX_CONCURRENT_STREAMS.
  std::uint32_t max_concurrent_streams = 100;
  // HTTP/2 SETTINGS_INITIAL_WINDOW_SIZE: how much request body a stream may send ahead.
  std::uint32_t initial_window_size = 256 * 1024;
  // Bytes of a request body buffered before the handler reads it; also the drain limit for a
  // body the handler left unread on a kept-alive HTTP/1.1 connection.
  std::size_t max_buffered_body = 2 * 1024 * 1024;
  // HTTP/2: request-body bytes one connection holds for its handlers before the bodies are
  // complete, the connection window included; beyond it the window stays shut until a body is
  // taken whole.
  std::size_t max_connection_body = 8 * 1024 * 1024;
};

}  // namespace tarnwick::server
