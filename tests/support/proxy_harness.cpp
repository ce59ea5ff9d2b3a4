/*
 * Starts the whole proxy for one test. The constructor scripts both fakes and points the
 * configuration at them. It then builds the server, hands it the worker executors of a fresh
 * runtime, and spawns its run loop. It blocks until run reports the port it bound. The destructor
 * drops the server before the runtime.
 */
#include "support/proxy_harness.h"

#include <chrono>
#include <future>
#include <stdexcept>

#include "net/asio.h"
#include "support/builders.h"

namespace tarnwick::testing {

ProxyHarness::ProxyHarness(const AdjustConfig& adjust_config, const AdjustLimits& adjust_limits,
                           unsigned workers) {
  local_model.reply_with(verdict_reply("ARCHITECTURE", "0.95"));
  remote.reply_with(FakeReply::json(R"({"ok":true})"));
  config::Config config;
  config.server.bind = "127.0.0.1:0";
  config.server.upstream_url = remote.url("");
  config.server.upstream_timeout_secs = 10;
  config.llm.endpoint = local_model.url("/v1/chat/completions");
  config.llm.timeout_secs = 10;
  config.logging.level = "off";
  // Runs after the defaults, so a test can override any of them, the fakes' URLs included.
  if (adjust_config) adjust_config(config);
  auto made = server::ProxyServer::create(std::move(config));
  if (!made) throw std::runtime_error(error::app_error_debug(made.error()));
  server_.emplace(std::move(*made));
  if (adjust_limits) adjust_limits(server_->limits);
  auto runtime = net::Runtime::create(workers);
  if (!runtime) throw std::runtime_error(sys::io_error_debug(runtime.error()));
  runtime_ = std::move(*runtime);
  // Assigned before run is spawned.
  server_->workers = runtime_->worker_executors();
  std::promise<unsigned short> bound;
  auto port = bound.get_future();
  net::asio::co_spawn(
      runtime_->context(),
      [this, &bound]() -> net::Task<void> {
        (void)co_await std::move(*server_).run(
            [&bound](const server::Endpoint& endpoint) { bound.set_value(endpoint.port()); });
      },
      net::asio::detached);
  // Gives up after ten seconds and throws instead of hanging the test.
  if (port.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    throw std::runtime_error("the proxy did not start listening");
  port_ = port.get();
}

ProxyHarness::~ProxyHarness() {
  // What the server object still shares with the serving task goes first; the rest goes with
  // the workers, while each of their contexts can still be reached.
  server_.reset();
  runtime_.reset();
}

std::string ProxyHarness::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace tarnwick::testing
