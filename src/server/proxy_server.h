// The server object: its own state and the listening address, built once by start-up.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "error/app_error.h"
#include "net/asio.h"
#include "server/app_state.h"
#include "server/connection_limits.h"

namespace tarnwick::server {

using Endpoint = net::asio::ip::tcp::endpoint;

// A numeric socket address: "127.0.0.1:8080" or "[::1]:8080"; no host names. The failure is the
// parser's description ("invalid socket address syntax").
[[nodiscard]] std::expected<Endpoint, std::string> parse_socket_address(std::string_view text);
// "127.0.0.1:8080", "[::1]:8080".
std::string format_socket_address(const Endpoint& endpoint);

// Why `run` returned: the bind or serving failed, or the router's copy of the state could not
// build its pipeline, a fatal stop that start-up reports itself.
struct RunFailure {
  error::AppError error;
  bool state_copy_failed = false;
};

class ProxyServer {
 public:
  // Parses `server.bind`, builds the pipeline, the outgoing client for the remote service (total
  // time limit `server.upstream-timeout-secs`) and the counter. The first failure ends it.
  [[nodiscard]] static std::expected<ProxyServer, error::AppError> create(config::Config config);

  // Builds the cross-origin layer and the router over its own copy of the state, logs
  // "Starting TARNWICK proxy server on <address>", binds and serves. Returns only with a
  // failure: the copy's pipeline error, `Io` when the address cannot be bound, `Io`
  // "Server error: ..." if serving stops. `on_listening` learns the bound address (a configured
  // port 0 becomes a real one); once it is called the server object may go.
  net::Task<RunFailure> run(std::function<void(const Endpoint&)> on_listening = {}) &&;

  // Connection limits of the listener; defaults as documented in connection_limits.h.
  ConnectionLimits limits;
  // Where accepted connections are served, in turn (single-threaded contexts, e.g. the runtime's
  // workers); none: each on a strand over the serving task's context.
  std::vector<net::asio::any_io_executor> workers;

 private:
  ProxyServer(AppState state, Endpoint bind_addr)
      : state_(std::move(state)), bind_addr_(bind_addr) {}

  AppState state_;
  Endpoint bind_addr_;
};

}  // namespace tarnwick::server
