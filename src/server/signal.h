// A one-waiter wake-up for coroutines that share one strand.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>

#include "net/asio.h"

namespace tarnwick::server {

// Not thread-safe: notify() and wait() must run on the same strand. A notify() before the wait
// is kept, so no wake-up is lost.
class Signal {
 public:
  explicit Signal(const net::asio::any_io_executor& executor) : executor_(executor) {}

  void notify() {
    pending_ = true;
    if (timer_) timer_->cancel();
  }

  // True when notified, false when `limit` ran out first.
  net::Task<bool> wait(std::chrono::steady_clock::duration limit) {
    if (!pending_) {
      timer().expires_after(limit);
      co_await timer_->async_wait(net::asio::as_tuple(net::asio::use_awaitable));
    }
    const bool notified = pending_;
    pending_ = false;
    co_return notified;
  }

  net::Task<void> wait() {
    if (!pending_) {
      timer().expires_at(std::chrono::steady_clock::time_point::max());
      co_await timer_->async_wait(net::asio::as_tuple(net::asio::use_awaitable));
    }
    pending_ = false;
  }

 private:
  // Made at the first wait: many signals are notified before anyone waits, or never waited on.
  net::asio::steady_timer& timer() {
    if (!timer_) timer_.emplace(executor_);
    return *timer_;
  }

  net::asio::any_io_executor executor_;
  std::optional<net::asio::steady_timer> timer_;
  bool pending_ = false;
};

}  // namespace tarnwick::server
