/*
 * Parses and formats numeric socket addresses, and builds and runs the server. create validates
 * the bind address before building the state. run, called on an rvalue, copies what it needs out
 * of the object, builds the handler over a shared copy of the state and binds a listening
 * acceptor. It then reports the bound address and serves until the accept loop ends, turning every
 * outcome into a RunFailure.
 */
#include "server/proxy_server.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "config/config_error.h"
#include "log/log.h"
#include "server/listener.h"
#include "server/router.h"
#include "sys/io_error.h"

namespace tarnwick::server {
namespace {

namespace asio = net::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "tarnwick::server";
constexpr const char* kBadAddress = "invalid socket address syntax";

std::optional<unsigned short> parse_port(std::string_view text) {
  // More than five characters cannot be a port up to 65535, and this check also rejects empty
  // text. from_chars must then consume every byte, so "80x" and "+80" fail.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

}  // namespace

std::expected<Endpoint, std::string> parse_socket_address(std::string_view text) {
  boost::system::error_code ec;
  if (text.starts_with('[')) {
    // Bracketed IPv6 needs "]:" right after the address. For example, "[::1]:8080" gives host
    // "::1" and port "8080".
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::unexpected(kBadAddress);
    const std::string host(text.substr(1, close - 1));
    const auto port = parse_port(text.substr(close + 2));
    // Scoped addresses such as "fe80::1%eth0" are refused outright.
    if (host.find('%') != std::string::npos || !port) return std::unexpected(kBadAddress);
    const auto address = asio::ip::make_address_v6(host, ec);
    if (ec) return std::unexpected(kBadAddress);
    return Endpoint(address, *port);
  }
  // The last colon splits host from port. Only IPv4 is accepted here, so an unbracketed IPv6
  // address fails in make_address_v4.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(kBadAddress);
  const auto port = parse_port(text.substr(colon + 1));
  const std::string host(text.substr(0, colon));
  const auto address = asio::ip::make_address_v4(host, ec);
  if (ec || !port) return std::unexpected(kBadAddress);
  return Endpoint(address, *port);
}

// GCC 12 at -O2 and above reports a false overlap inside "literal" + std::string.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
std::string format_socket_address(const Endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::expected<ProxyServer, error::AppError> ProxyServer::create(config::Config config) {
  auto bind_addr = parse_socket_address(config.server.bind);
  if (!bind_addr)
    return std::unexpected(error::AppError::config(
        config::ConfigError::validation("Invalid bind address: " + bind_addr.error())));

  // The state is built only after the address is known to be good, so a bad bind value fails
  // before any pipeline work.
  auto state = AppState::create(std::move(config));
  if (!state) return std::unexpected(std::move(state.error()));
  return ProxyServer(std::move(*state), *bind_addr);
}

net::Task<RunFailure> ProxyServer::run(std::function<void(const Endpoint&)> on_listening) && {
  // Taken into the frame before `on_listening`: from then on the caller may destroy the server.
  const ConnectionLimits serving_limits = limits;
  std::vector<net::asio::any_io_executor> serving_workers = std::move(workers);
  // The router gets its own copy of the state behind a shared pointer. A failure here sets
  // state_copy_failed, so start-up can tell it apart from an I/O failure.
  auto copy = state_.clone();
  if (!copy) co_return RunFailure{std::move(copy.error()), true};
  std::shared_ptr<net::Handler> app = make_app(std::make_shared<const AppState>(std::move(*copy)));

  TW_INFO(kTarget, "Starting TARNWICK proxy server on {}", format_socket_address(bind_addr_));

  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(bind_addr_.protocol(), ec);
  // Each step runs only while ec is clear, so the reported error is the first failing call's.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(bind_addr_, ec);
  if (!ec) acceptor.listen(1024, ec);
  if (ec) co_return RunFailure{error::AppError::io(sys::IoError::from(ec))};
  // local_endpoint gives the real port when the configured port was 0.
  if (on_listening) on_listening(acceptor.local_endpoint());

  // serve returns only once the acceptor is closed; its error becomes the "Server error: ..."
  // message.
  const std::error_code failure =
      co_await serve(acceptor, std::move(app), serving_limits, std::move(serving_workers));
  co_return RunFailure{error::AppError::io(
      sys::IoError::custom(sys::IoErrorKind::Other,
                           "Server error: " + sys::io_error_display(sys::IoError::from(failure))))};
}

}  // namespace tarnwick::server
