// The router: four paths, every method, 404 for the rest.
#pragma once

#include <memory>

#include "net/asio.h"
#include "net/http_types.h"
#include "server/chat_handler.h"

namespace tarnwick::server {

// Paths match exactly ("/health/" is another path) and the query plays no part. Each request
// gets one more reference to the router's state, never a copy of it.
class Router final : public net::Handler {
 public:
  explicit Router(SharedState state) : state_(std::move(state)) {}
  net::Task<net::Response> handle(net::Request& request) override;

 private:
  SharedState state_;
};

// The router behind the cross-origin layer: what the listener serves.
std::shared_ptr<net::Handler> make_app(SharedState state);

}  // namespace tarnwick::server
