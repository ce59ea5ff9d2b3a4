/*
 * Wraps another handler with cross-origin headers: OPTIONS preflights are answered here, and every
 * other reply from the inner handler gets two headers appended.
 */
#include "server/cors_layer.h"

namespace tarnwick::server {
namespace {

constexpr const char* kVary =
    "origin, access-control-request-method, access-control-request-headers";

}  // namespace

net::Task<net::Response> CorsLayer::handle(net::Request& request) {
  if (request.method == "OPTIONS") {
    net::Response preflight;
    preflight.status = 200;
    preflight.headers = {
        {"access-control-allow-origin", "*"},
        {"vary", kVary},
        {"access-control-allow-methods", "GET,POST,OPTIONS"},
        {"access-control-allow-headers", "*"},
    };
    // A string body, so the HTTP/1.1 writer sends content-length 0 rather than a stream.
    preflight.body = std::string();
    co_return preflight;
  }
  net::Response response = co_await inner_->handle(request);
  response.headers.emplace_back("access-control-allow-origin", "*");
  response.headers.emplace_back("vary", kVary);
  co_return response;
}

}  // namespace tarnwick::server
