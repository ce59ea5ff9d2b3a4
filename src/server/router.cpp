/*
 * Dispatches each request by exact path to the chat, models, health or stats handler, and wraps
 * the router in the cross-origin layer to form the served application.
 */
#include "server/router.h"

#include "server/cors_layer.h"
#include "server/info_handlers.h"
#include "server/json_body.h"

namespace tarnwick::server {

net::Task<net::Response> Router::handle(net::Request& request) {
  const std::string& path = request.path;
  if (path == "/v1/chat/completions") {
    auto chat = co_await extract_chat_request(request);
    // A failed extraction already holds the full rejection reply, which is sent unchanged.
    if (!chat) co_return std::move(chat.error());
    co_return co_await chat_completions(state_, request.headers, std::move(*chat));
  }
  if (path == "/v1/models") co_return list_models(*state_);
  if (path == "/health") co_return health_check();
  if (path == "/stats") co_return get_stats(*state_);
  co_return net::Response{404, {}, std::string()};
}

std::shared_ptr<net::Handler> make_app(SharedState state) {
  return std::make_shared<CorsLayer>(std::make_shared<Router>(std::move(state)));
}

}  // namespace tarnwick::server
