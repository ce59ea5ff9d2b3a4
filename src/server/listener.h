// The accept loop: one listener serving HTTP/1.1 and HTTP/2 (prior knowledge) side by side.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <system_error>
#include <vector>

#include "net/asio.h"
#include "net/http_types.h"
#include "server/connection_limits.h"

namespace tarnwick::server {

// Accepts connections on `acceptor` one after another and serves each, with all its streams, on
// one of `workers` in turn (each a single-threaded context), or on a strand of its own over the
// acceptor's context when `workers` is empty: HTTP/2 when it opens with the connection preface,
// else HTTP/1.1. Connection errors of an accept are skipped; other accept failures are logged
// ("accept error: ...") from the accepting task and retried after a one-second pause. Returns only
// once the acceptor is closed.
net::Task<std::error_code> serve(net::asio::ip::tcp::acceptor& acceptor,
                                 std::shared_ptr<net::Handler> handler,
                                 ConnectionLimits limits = {},
                                 std::vector<net::asio::any_io_executor> workers = {});

// Serves one accepted connection to its end.
net::Task<void> serve_connection(net::asio::ip::tcp::socket socket,
                                 std::shared_ptr<net::Handler> handler, ConnectionLimits limits);

}  // namespace tarnwick::server
