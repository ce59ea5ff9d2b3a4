// Serving one HTTP/1.1 connection with keep-alive.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>

#include "net/asio.h"
#include "net/http_types.h"
#include "server/connection_limits.h"

namespace tarnwick::server {

// Reads requests one after another (a fresh parser for each), hands each to `handler` and
// writes its reply; `buffer` holds bytes already read from the connection. Returns when the
// client closes, a limit is hit, a reply is aborted or either side asks to close.
net::Task<void> serve_http1(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
                            std::shared_ptr<net::Handler> handler, ConnectionLimits limits);

}  // namespace tarnwick::server
