// The outgoing client: HTTP/1.1 over Asio and Beast, plain or TLS (OpenSSL), direct or through an
// HTTP proxy, on the callers' own contexts. No thread per request and no blocking call.
//
// One object (and its copies) keeps one worker's pool per io_context that calls it: kept-alive
// connections per origin, made on the context's first call. On a runtime's context (one thread)
// all of a worker's pool runs on that thread with no strand or lock; on any other context a
// strand orders it. Idle connections close after `idle_timeout`, or at once when their peer closes
// them; the pool keeps no more connections than were in use at once.
//
// Thread-safe: `send` may be called from many tasks on many contexts at once. A reply's body
// stream may be read, cancelled or dropped from any context; it comes over to its pool's thread to
// do so. Terminal cancellation of the awaiting task (Asio per-operation cancellation) aborts the
// exchange at once and closes its connection. The client must not outlive the contexts that
// called it.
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

struct OutgoingOptions {
  // One total limit per call, from `send` to the end of the reply body. nullopt: no limit. Zero:
  // every call fails at once with a Timeout (a limit that has already expired).
  std::optional<std::chrono::nanoseconds> timeout;
  ProxySettings proxies = ProxySettings::from_environment();
  // How far a streamed body may run ahead of its reader: the most one read takes from the
  // connection; nothing more is read until the reader asks again.
  std::size_t stream_buffer_limit = 32 * 1024;
  // How long a kept-alive connection may stay idle in the pool before it is closed.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(90);
  // Certificates to trust instead of the system's store (a PEM file); none: the system's store.
  std::optional<std::string> ca_file;
};

struct OutgoingRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent as given; no content type is added for a body
  std::string body;
};

struct OutgoingResponse {
  unsigned status = 0;
  Headers headers;                   // names in lower case, in arrival order
  std::unique_ptr<BodyStream> body;  // never null; destroying it unread cancels the transfer

  // Reads the rest of the body whole (same time limit as the call). Beyond `limit` bytes the read
  // stops with a TooLarge failure and the connection is dropped.
  [[nodiscard]] Task<std::expected<std::string, HttpError>> read_all(std::size_t limit);
};

class HttpClient {
 public:
  // Does not fail today. The trusted certificates are loaded at the first https:// connection;
  // when they cannot be (e.g. an unreadable `ca_file`), that call fails with Kind::Builder.
  [[nodiscard]] static std::expected<HttpClient, HttpError> create(OutgoingOptions options = {});

  // Sends one request (its headers as given, plus `host` and `content-length`) and waits for its
  // reply head; redirects are not followed. The time limit starts at this call.
  // Failures: Builder (the URL is unusable: no http/https URL), Request (no reply head: refused,
  // unresolved, reset, TLS refused, a proxy of another scheme than http), Timeout (the limit ran
  // out, before the head or, from the body stream, after it), Body (the body broke off after the
  // head; reported by the stream).
  [[nodiscard]] Task<std::expected<OutgoingResponse, HttpError>> send(
      OutgoingRequest request) const;

  const OutgoingOptions& options() const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;  // shared by copies: one set of worker's pools
};

}  // namespace tarnwick::net
