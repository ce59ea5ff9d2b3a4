// The whole proxy in-process on 127.0.0.1:0 between a fake local model and a fake remote service.
// Connections are served as in production, each on one of the workers; the accept loop runs on
// the first worker, as the tests have no main thread to spare.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "net/runtime.h"
#include "server/connection_limits.h"
#include "server/proxy_server.h"
#include "support/fake_http_server.h"

namespace tarnwick::testing {

class ProxyHarness {
 public:
  using AdjustConfig = std::function<void(config::Config&)>;
  using AdjustLimits = std::function<void(server::ConnectionLimits&)>;

  // `adjust_config` may change the configuration before the server is built, `adjust_limits`
  // its connection limits after. By default the remote route is taken (the local model says
  // ARCHITECTURE) and the remote service answers {"ok":true}. Throws when the proxy cannot start.
  explicit ProxyHarness(const AdjustConfig& adjust_config = {},
                        const AdjustLimits& adjust_limits = {}, unsigned workers = 2);
  ~ProxyHarness();
  ProxyHarness(const ProxyHarness&) = delete;
  ProxyHarness& operator=(const ProxyHarness&) = delete;

  std::string url(std::string_view path = "/v1/chat/completions") const;
  unsigned short port() const { return port_; }

  // Declared first: they outlive the proxy that talks to them.
  FakeHttpServer local_model;
  FakeHttpServer remote;

 private:
  std::optional<server::ProxyServer> server_;
  std::unique_ptr<net::Runtime> runtime_;
  unsigned short port_ = 0;
};

}  // namespace tarnwick::testing
