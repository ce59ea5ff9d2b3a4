// A lazy deadline: re-arming it for a later time costs no timer operation.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "net/asio.h"

namespace tarnwick::server {

// Calls `on_expiry` once the armed deadline passes. Arming for a time later than the timer's
// current expiry only records it (the timer, when it fires early, re-arms itself), so a
// deadline pushed forward on every write costs nothing. Runs on the strand of `executor`;
// arm, disarm and stop must be called there. After stop() `on_expiry` is never called.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<Watchdog> start(const net::asio::any_io_executor& executor,
                                         std::function<void()> on_expiry) {
    auto dog = std::shared_ptr<Watchdog>(new Watchdog(executor, std::move(on_expiry)));
    net::asio::co_spawn(executor, dog->watch(), net::asio::detached);
    return dog;
  }

  void arm(Clock::time_point deadline) {
    deadline_ = deadline;
    if (deadline < timer_.expiry()) timer_.expires_at(deadline);
  }
  void arm_after(Clock::duration limit) { arm(Clock::now() + limit); }
  void disarm() { deadline_ = Clock::time_point::max(); }
  void stop() {
    stopped_ = true;
    on_expiry_ = nullptr;
    timer_.cancel();
  }

 private:
  Watchdog(const net::asio::any_io_executor& executor, std::function<void()> on_expiry)
      : timer_(executor), on_expiry_(std::move(on_expiry)) {
    timer_.expires_at(Clock::time_point::max());
  }

  net::Task<void> watch() {
    auto self = shared_from_this();
    while (!stopped_) {
      co_await timer_.async_wait(net::asio::as_tuple(net::asio::use_awaitable));
      if (stopped_) break;
      if (deadline_ <= Clock::now()) {
        deadline_ = Clock::time_point::max();
        if (on_expiry_) on_expiry_();
      }
      if (!stopped_ && timer_.expiry() != deadline_) timer_.expires_at(deadline_);
    }
  }

  net::asio::steady_timer timer_;
  std::function<void()> on_expiry_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool stopped_ = false;
};

}  // namespace tarnwick::server
