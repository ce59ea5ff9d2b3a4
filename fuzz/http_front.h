// Feeds bytes to one served connection in-process: the server end of a socket pair is served by
// the listener's connection code behind the cross-origin layer, the client end writes the bytes,
// half-closes and reads whatever comes back until the server closes.
#pragma once

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/asio.h"
#include "net/http_types.h"
#include "server/connection_limits.h"
#include "server/cors_layer.h"
#include "server/json_body.h"
#include "server/listener.h"

namespace tarnwick::fuzz {

namespace asio = net::asio;

// A few chunks, pulled like a relayed remote stream.
class CountedStream final : public net::BodyStream {
 public:
  net::Task<std::expected<std::optional<std::string>, net::HttpError>> next() override {
    if (left_ == 0) co_return std::optional<std::string>{};
    --left_;
    co_return std::optional<std::string>{"data: {\"n\":" + std::to_string(left_) + "}\n\n"};
  }

 private:
  int left_ = 3;
};

// Reads the body as a chat request the way the chat road does; "/stream" answers with a stream.
class FrontHandler final : public net::Handler {
 public:
  net::Task<net::Response> handle(net::Request& request) override {
    if (request.path == "/stream") {
      net::Response response;
      response.headers.emplace_back("content-type", "text/event-stream");
      response.body = std::make_unique<CountedStream>();
      co_return response;
    }
    auto chat = co_await server::extract_chat_request(request);
    if (!chat) co_return std::move(chat.error());
    net::Response response;
    response.headers.emplace_back("content-type", "application/json");
    response.body = std::string(R"({"model":")") + chat->model + "\"}";
    co_return response;
  }
};

// Limits small enough that no input can hold the harness for long.
inline server::ConnectionLimits fuzz_limits() {
  server::ConnectionLimits limits;
  limits.header_limit = 16 * 1024;
  limits.header_timeout = std::chrono::milliseconds(500);
  limits.idle_timeout = std::chrono::milliseconds(500);
  limits.body_timeout = std::chrono::milliseconds(500);
  limits.write_timeout = std::chrono::milliseconds(500);
  limits.max_concurrent_streams = 16;
  limits.initial_window_size = 64 * 1024;
  limits.max_buffered_body = 256 * 1024;
  return limits;
}

inline void serve_bytes(std::string_view bytes) {
  static asio::io_context context;
  static const std::shared_ptr<net::Handler> handler =
      std::make_shared<server::CorsLayer>(std::make_shared<FrontHandler>());

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  asio::ip::tcp::socket server_end(context);
  server_end.assign(asio::ip::tcp::v4(), fds[0]);
  asio::local::stream_protocol::socket client_end(context);
  client_end.assign(asio::local::stream_protocol(), fds[1]);

  bool served = false;
  bool client_done = false;
  asio::co_spawn(context, server::serve_connection(std::move(server_end), handler, fuzz_limits()),
                 [&](std::exception_ptr) { served = true; });
  const std::string input(bytes);
  asio::co_spawn(
      context,
      [&]() -> net::Task<void> {
        constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
        co_await asio::async_write(client_end, asio::buffer(input), tuple);
        boost::system::error_code ignored;
        client_end.shutdown(asio::socket_base::shutdown_send, ignored);
        std::string reply;
        auto sink = asio::dynamic_buffer(reply, 1 << 20);
        co_await asio::async_read(client_end, sink, tuple);
        // Handy when a finding is replayed: TARNWICK_FUZZ_SHOW=1 prints what the client got.
        if (std::getenv("TARNWICK_FUZZ_SHOW")) std::fwrite(reply.data(), 1, reply.size(), stderr);
        client_done = true;
      },
      asio::detached);

  // Every wait of the connection is bounded by the limits above; far beyond them is a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(served && client_done)) {
    if (context.run_one_until(deadline) == 0 && std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "connection still open 20 s after its input ended\n");
      std::abort();
    }
  }
  client_end.close();
  // Let handlers of the finished connection release what they hold.
  context.poll();
  context.restart();
}

}  // namespace tarnwick::fuzz
