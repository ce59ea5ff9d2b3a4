// The HTTP client over libcurl's multi interface, driven by the Asio runtime: no thread per
// request and no blocking call; a call suspends its task until the reply head arrives.
//
// One object (and its copies) is one logical pool, kept as one shard per io_context that calls
// it: a multi handle with its own connections, made on the context's first call. On a context run
// by one thread (every context of the runtime) all of a shard's work runs on that thread, with no
// strand, lock or wake-up of another thread; on any other context a strand orders it.
//
// Thread-safe: `send` may be called from many tasks on many contexts at once. A reply's body
// stream may be read, cancelled or dropped from any context; it comes over to its shard's thread to
// do so. The client must not outlive the contexts that called it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "net/asio.h"
#include "net/http_error.h"
#include "net/http_types.h"
#include "net/proxy_settings.h"

namespace tarnwick::net {

struct ClientOptions {
  // One total limit per call, from `send` to the end of the reply body. nullopt: no limit. Zero:
  // every call fails at once with a Timeout (a limit that has already expired).
  std::optional<std::chrono::nanoseconds> timeout;
  ProxySettings proxies = ProxySettings::from_environment();
  // How far a streamed body may run ahead of its reader before the transfer is paused.
  std::size_t stream_buffer_limit = 256 * 1024;
  // Idle connections kept in the pool.
  long max_idle_connections = 256;
  // Certificates to trust instead of the system's store (a PEM file); none: the system's store.
  std::optional<std::string> ca_file;
};

// A limit of whole seconds as a ClientOptions::timeout; seconds beyond the clock's range mean no
// limit.
std::optional<std::chrono::nanoseconds> total_limit_seconds(std::uint64_t seconds);

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent as given; no content type is added for a body
  std::string body;
};

struct ClientResponse {
  unsigned status = 0;
  Headers headers;                   // names in lower case, in arrival order
  std::unique_ptr<BodyStream> body;  // never null; destroying it unread cancels the transfer

  // Reads the rest of the body whole (same limit as the call).
  [[nodiscard]] Task<std::expected<std::string, HttpError>> read_all();
};

class HttpClient {
 public:
  // Fails (Kind::Builder) when libcurl cannot be set up.
  [[nodiscard]] static std::expected<HttpClient, HttpError> create(ClientOptions options = {});

  // Sends one request and waits for its reply head. The time limit starts at this call.
  // Failures: Builder (the URL is unusable: no http/https URL), Request (no reply head: refused,
  // unresolved, reset, TLS refused), Timeout (the limit ran out, before the head or, from the body
  // stream, after it), Body (the body broke off after the head; reported by the stream).
  [[nodiscard]] Task<std::expected<ClientResponse, HttpError>> send(ClientRequest request) const;

  const ClientOptions& options() const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;  // shared by copies: one pool
};

}  // namespace tarnwick::net
