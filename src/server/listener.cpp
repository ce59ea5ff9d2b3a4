/*
 * Accepts TCP connections, picks an executor for each, and spawns a detached task that sniffs the
 * first bytes to choose HTTP/2 or HTTP/1.1. serve_connection reads only as far as the preface
 * comparison needs. It then passes the stream, with every byte already buffered, to the chosen
 * protocol server, so nothing read is lost.
 */
#include "server/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <exception>
#include <string_view>

#include "log/log.h"
#include "server/http1_connection.h"
#include "server/http2_connection.h"
#include "sys/io_error.h"

namespace tarnwick::server {
namespace {

namespace asio = net::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "tarnwick::server";

// Failures that concern only the connection being accepted.
bool is_connection_error(const std::error_code& ec) {
  // Refused, aborted and reset accepts concern only one peer, so the loop moves on without
  // pausing.
  return ec == std::errc::connection_refused || ec == std::errc::connection_aborted ||
         ec == std::errc::connection_reset;
}

}  // namespace

net::Task<void> serve_connection(tcp::socket socket, std::shared_ptr<net::Handler> handler,
                                 ConnectionLimits limits) {
  try {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    // Read until the bytes either are the HTTP/2 preface or cannot become it.
    stream.expires_after(limits.idle_timeout);
    bool http2 = false;
    for (;;) {
      const std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
      const std::size_t n = std::min(got.size(), kHttp2Preface.size());
      // Only the bytes received so far are compared. For example, 3 bytes "PRI" match the prefix
      // and the loop reads on, while "GET" breaks at once.
      if (got.substr(0, n) != kHttp2Preface.substr(0, n)) break;
      if (n == kHttp2Preface.size()) {
        http2 = true;
        break;
      }
      auto [ec, read] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      buffer.commit(read);
      if (ec) {
        // The peer closed before sending a single byte, so there is nothing to serve.
        if (buffer.size() == 0) co_return;
        break;  // let the HTTP/1.1 side make sense of what arrived
      }
    }
    // The idle limit covers only the sniffing reads; from here on, the stream carries no expiry of
    // its own.
    stream.expires_never();
    if (http2)
      co_await serve_http2(std::move(stream), std::move(buffer), std::move(handler), limits);
    else
      co_await serve_http1(std::move(stream), std::move(buffer), std::move(handler), limits);
  } catch (const std::exception& e) {
    TW_ERROR(kTarget, "connection failed: {}", e.what());
  }
}

net::Task<std::error_code> serve(tcp::acceptor& acceptor, std::shared_ptr<net::Handler> handler,
                                 ConnectionLimits limits,
                                 std::vector<net::asio::any_io_executor> workers) {
  asio::steady_timer pause(acceptor.get_executor());
  std::size_t next = 0;
  for (;;) {
    // The socket is bound to the context that serves it, so its I/O never crosses threads.
    net::asio::any_io_executor target;
    if (workers.empty()) {
      target = asio::make_strand(acceptor.get_executor());
    } else {
      target = workers[next];
      // Round robin: with three workers, next runs 0, 1, 2, 0.
      next = next + 1 == workers.size() ? 0 : next + 1;
    }
    auto [ec, socket] = co_await acceptor.async_accept(target, kTuple);
    if (ec) {
      // A closed acceptor is the normal way out, and its error goes back to the caller.
      if (!acceptor.is_open()) co_return ec;
      if (is_connection_error(ec)) continue;
      TW_ERROR(kTarget, "accept error: {}", sys::io_error_display(sys::IoError::from(ec)));
      // Other failures may recur immediately, so the one-second pause keeps the loop from spinning
      // on them.
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(kTuple);
      continue;
    }
    const auto executor = socket.get_executor();
    // The task is spawned on the socket's executor, so the connection's task and its I/O share the
    // same worker or strand.
    asio::co_spawn(executor, serve_connection(std::move(socket), handler, limits), asio::detached);
  }
}

}  // namespace tarnwick::server
