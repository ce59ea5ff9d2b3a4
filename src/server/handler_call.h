// Running one request's handler so that the client leaving cancels it wherever it waits.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <optional>

#include "net/asio.h"
#include "net/http_types.h"

namespace tarnwick::server {

// Runs `handler` on `request` as a child coroutine bound to `signal`'s slot. Emitting terminal
// cancellation on `signal` (the client went away) ends the child's pending wait, and each later
// one, with operation_aborted. Gives nullopt when the request was cancelled so: it is dropped
// without a reply. A handler failing otherwise gives a 500 and is logged.
net::Task<std::optional<net::Response>> call_handler(net::Handler& handler, net::Request& request,
                                                     net::asio::cancellation_signal& signal);

// The same in the calling coroutine, which was spawned with the signal's slot bound: no child
// coroutine per request.
net::Task<std::optional<net::Response>> run_handler(net::Handler& handler, net::Request& request);

}  // namespace tarnwick::server
