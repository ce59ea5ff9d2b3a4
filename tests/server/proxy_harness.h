// The whole proxy in-process on 127.0.0.1:0, with a fake local model and a fake remote service.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "net/asio.h"
#include "server/proxy_server.h"
#include "support/fake_http_server.h"

namespace tarnwick::server::testing {

// A local model reply whose verdict is `intent` with `confidence`.
inline tarnwick::testing::FakeReply verdict_reply(std::string_view intent, double confidence) {
  std::string verdict = "{\\\"intent\\\":\\\"" + std::string(intent) +
                        "\\\",\\\"confidence\\\":" + std::to_string(confidence) + "}";
  return tarnwick::testing::FakeReply::json(
      R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":")" +
      verdict +
      R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,)"
      R"("total_tokens":2}})");
}

class ProxyHarness {
 public:
  // `adjust` may change the configuration before the server is built; by default the remote
  // route is taken (the local model says ARCHITECTURE).
  explicit ProxyHarness(const std::function<void(config::Config&)>& adjust = {}) {
    local_model.reply_with(verdict_reply("ARCHITECTURE", 0.95));
    remote.reply_with(tarnwick::testing::FakeReply::json(R"({"ok":true})"));
    config::Config config;
    config.server.bind = "127.0.0.1:0";
    config.server.upstream_url = remote.url("");
    config.server.upstream_timeout_secs = 5;
    config.llm.endpoint = local_model.url("/v1/chat/completions");
    config.llm.timeout_secs = 5;
    if (adjust) adjust(config);
    auto made = ProxyServer::create(std::move(config));
    if (!made) throw std::runtime_error(error::app_error_debug(made.error()));
    server_.emplace(std::move(*made));
    std::promise<unsigned short> bound;
    auto port = bound.get_future();
    net::asio::co_spawn(
        context_,
        [this, &bound]() -> net::Task<void> {
          failure_ = (co_await std::move(*server_).run([&bound](const Endpoint& endpoint) {
                       bound.set_value(endpoint.port());
                     })).error;
          bound_failed_ = true;
        },
        net::asio::detached);
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { context_.run(); });
    if (port.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      throw std::runtime_error("the proxy did not start listening");
    port_ = port.get();
  }

  // The remote-service client must go before the context whose sockets it holds, and the
  // serving task (which refers to the server) must not run once the server is gone.
  ~ProxyHarness() {
    context_.stop();
    for (auto& t : threads_) t.join();
    server_.reset();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  unsigned short port() const { return port_; }

  tarnwick::testing::FakeHttpServer local_model;
  tarnwick::testing::FakeHttpServer remote;

 private:
  net::asio::io_context context_;
  std::vector<std::thread> threads_;
  std::optional<ProxyServer> server_;
  std::optional<error::AppError> failure_;
  bool bound_failed_ = false;
  unsigned short port_ = 0;
};

}  // namespace tarnwick::server::testing
