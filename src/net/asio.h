// The Asio vocabulary used across the project.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::net {

namespace asio = boost::asio;
template <typename T>
using Task = asio::awaitable<T>;

}  // namespace tarnwick::net
