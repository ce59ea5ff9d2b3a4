// Running one request's handler so that the client leaving cancels it wherever it waits.
#pragma once

#include <optional>

#include "net/asio.h"
#include "net/http_types.h"

namespace tarnwick::server {

// Runs `handler` on `request` in the calling coroutine, which was spawned with a cancellation
// signal's slot bound. Emitting terminal cancellation on that signal (the client went away) ends
// the handler's pending wait, and each later one, with operation_aborted. Gives nullopt when the
// request was cancelled so: it is dropped without a reply. A handler failing otherwise gives a
// 500 and is logged.
net::Task<std::optional<net::Response>> run_handler(net::Handler& handler, net::Request& request);

}  // namespace tarnwick::server
