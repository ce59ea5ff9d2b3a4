// Serving one HTTP/2 connection (cleartext, prior knowledge) with an nghttp2 server session.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>

#include "net/asio.h"
#include "net/http_types.h"
#include "server/connection_limits.h"

namespace tarnwick::server {

// The connection preface a client opens HTTP/2 with.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves every stream of the connection on a task of its own, all on the stream's executor: one
// worker's single-threaded context (a strand only where the listener has no workers), so the
// streams never run at once. `buffer` holds bytes already read, the preface among them. Returns
// when the connection ends.
net::Task<void> serve_http2(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
                            std::shared_ptr<net::Handler> handler, ConnectionLimits limits);

}  // namespace tarnwick::server
