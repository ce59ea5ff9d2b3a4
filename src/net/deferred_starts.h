// Watches started a tick late. A watch for a peer closing its side costs a system call each time
// it starts (Asio tries the read at once), and most of the waits it would watch end within a
// millisecond; so a thread starts its watches only for the waits still on at its next tick.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <vector>

#include "net/asio.h"

namespace tarnwick::net {

// Something a `DeferredStarts` starts at its next tick unless it is cancelled first.
class Deferrable {
 public:
  // Starts asynchronous work; nothing of it may complete before it returns.
  virtual void start_now() = 0;

 protected:
  Deferrable() = default;
  ~Deferrable() = default;
  Deferrable(const Deferrable&) = delete;
  Deferrable& operator=(const Deferrable&) = delete;

 private:
  friend class DeferredStarts;
  static constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t slot_ = kNone;  // where it waits in its DeferredStarts, or kNone
};

// The deferred starts of one context that one thread runs; everything here runs on that thread.
class DeferredStarts final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  // How long a start is put off at most.
  static constexpr std::chrono::milliseconds kTick{20};

  explicit DeferredStarts(asio::io_context& context);

  // The service of `executor`'s context, or null when more than one thread may run that context:
  // there things start at once.
  static DeferredStarts* of(const asio::any_io_executor& executor);

  // Starts `item` at the next tick of `starts`, or at once where there is none; `item` must stay
  // alive until it starts or is cancelled.
  static void defer(DeferredStarts* starts, Deferrable& item);
  // Takes `item` off `starts`; false when there is none or `item` was not waiting (it has
  // started, or was never deferred).
  static bool cancel(DeferredStarts* starts, Deferrable& item);

 private:
  void shutdown() override;
  void add(Deferrable& item);
  bool remove(Deferrable& item);
  void tick();

  asio::steady_timer timer_;
  std::vector<Deferrable*> pending_;
  bool ticking_ = false;
  bool stopped_ = false;
};

}  // namespace tarnwick::net
