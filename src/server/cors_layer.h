// The cross-origin layer in front of the router: any origin, GET/POST/OPTIONS, any header.
#pragma once

#include <memory>

#include "net/asio.h"
#include "net/http_types.h"

namespace tarnwick::server {

// Answers every OPTIONS request itself (200, empty body, the four cross-origin headers) without
// calling `inner`; to every other reply it adds `access-control-allow-origin` "*" and appends
// one `vary` header, whether or not the request named an origin.
class CorsLayer final : public net::Handler {
 public:
  explicit CorsLayer(std::shared_ptr<net::Handler> inner) : inner_(std::move(inner)) {}
  net::Task<net::Response> handle(net::Request& request) override;

 private:
  std::shared_ptr<net::Handler> inner_;
};

}  // namespace tarnwick::server
