/*
 * Runs a request handler and maps how it ends: a std::exception becomes a logged 500 with an empty
 * body, while any other throw or a cancelled coroutine gives no reply.
 */
#include "server/handler_call.h"

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <string>
#include <string_view>

#include "log/log.h"

namespace tarnwick::server {
namespace {

namespace asio = net::asio;

constexpr std::string_view kTarget = "tarnwick::server";

}  // namespace

// Whatever a cancelled wait throws ends here.
net::Task<std::optional<net::Response>> run_handler(net::Handler& handler, net::Request& request) {
  std::optional<net::Response> response;
  std::optional<std::string> failure;
  bool dropped = false;
  try {
    response = co_await handler.handle(request);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    dropped = true;
  }
  // Cancellation is checked after the handler ends, so even a finished reply is dropped once the
  // client left.
  if (dropped ||
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_return std::nullopt;
  if (failure) {
    TW_ERROR(kTarget, "request handler failed: {}", *failure);
    response = net::Response{500, {}, std::string()};
  }
  co_return response;
}

}  // namespace tarnwick::server
