#include "log/log.h"

#include <mutex>

namespace tarnwick::log {

namespace {
std::atomic<Sink*> g_sink{nullptr};
}  // namespace

// Every statement that has run once, so that a new sink can refresh their remembered interest.
class CallSiteRegistry {
 public:
  static bool add(CallSite& site) noexcept {
    std::lock_guard lock(mutex_);
    std::uint8_t interest = site.interest_.load(std::memory_order_relaxed);
    if (interest == CallSite::kUnknown) {
      site.next_ = head_;
      head_ = &site;
      interest = interest_of(site, g_sink.load(std::memory_order_acquire));
      site.interest_.store(interest, std::memory_order_relaxed);
    }
    return interest == CallSite::kEnabled;
  }

  static Sink* replace_sink(Sink* sink) noexcept {
    std::lock_guard lock(mutex_);
    Sink* previous = g_sink.exchange(sink, std::memory_order_acq_rel);
    for (CallSite* site = head_; site != nullptr; site = site->next_)
      site->interest_.store(interest_of(*site, sink), std::memory_order_relaxed);
    return previous;
  }

 private:
  static std::uint8_t interest_of(const CallSite& site, const Sink* sink) noexcept {
    return sink != nullptr && sink->enabled(site.level_, site.target_) ? CallSite::kEnabled
                                                                       : CallSite::kDisabled;
  }

  static inline std::mutex mutex_;
  static inline CallSite* head_ = nullptr;  // guarded by mutex_
};

bool CallSite::register_site() noexcept { return CallSiteRegistry::add(*this); }

Sink* set_sink(Sink* sink) { return CallSiteRegistry::replace_sink(sink); }

bool enabled(Level level, std::string_view target) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || !sink->enabled(level, target)) return;
  try {
    sink->write(level, target, message);
  } catch (...) {
    // Memory running out while laying out the line costs this one event.
  }
}

namespace detail {

void vemit(Level level, std::string_view target, fmt::string_view format,
           fmt::format_args args) noexcept {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  // One buffer per thread; an event logged while formatting another (a formatter that logs)
  // gets a buffer of its own instead of overwriting the outer message.
  thread_local fmt::memory_buffer buffer;
  thread_local bool in_use = false;
  try {
    if (in_use) {
      fmt::memory_buffer nested;
      fmt::vformat_to(fmt::appender(nested), format, args);
      sink->write(level, target, std::string_view(nested.data(), nested.size()));
      return;
    }
    in_use = true;
    struct Release {
      ~Release() { in_use = false; }
    } release;
    buffer.clear();
    fmt::vformat_to(fmt::appender(buffer), format, args);
    sink->write(level, target, std::string_view(buffer.data(), buffer.size()));
  } catch (...) {
    // A formatter that throws (or memory running out) costs this one event, never the caller.
  }
}

}  // namespace detail
}  // namespace tarnwick::log
