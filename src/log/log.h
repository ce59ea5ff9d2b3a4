// The log event API used by every module. Events carry a level, a target (the emitting module,
// e.g. "tarnwick::server") and a message. Until a logger is installed every event is discarded.
// Thread-safe: events may be emitted from any thread at any time.
//
// Each TW_* statement remembers whether the installed sink wants its level and target, so a
// disabled statement costs one relaxed load and formats nothing. The target and level of a
// statement must therefore be constant expressions (a string literal or a constexpr name).
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string_view>

namespace tarnwick::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The receiver of events that passed the filter. Installed once by start-up (or by a test).
class Sink {
 public:
  virtual ~Sink() = default;
  // Whether an event of this level and target would be recorded. Must be cheap, thread-safe and
  // give the same answer for the same arguments while the sink is installed: statements cache it.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // Receives an event for which `enabled` said yes.
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs `sink` as the process-wide receiver (nullptr discards everything again) and returns
// the previous one. The caller keeps ownership and must keep it alive until it is replaced.
Sink* set_sink(Sink* sink);

// Uncached checks for events whose target is only known at run time (library records).
bool enabled(Level level, std::string_view target);
// Hands the event to the sink when the sink wants it.
void emit(Level level, std::string_view target, std::string_view message);

// The remembered interest of one log statement; one constinit static per statement.
class CallSite {
 public:
  constexpr CallSite(Level level, std::string_view target) noexcept
      : level_(level), target_(target) {}
  CallSite(const CallSite&) = delete;
  CallSite& operator=(const CallSite&) = delete;

  Level level() const noexcept { return level_; }
  std::string_view target() const noexcept { return target_; }

  bool enabled() noexcept {
    const std::uint8_t interest = interest_.load(std::memory_order_relaxed);
    if (interest == kUnknown) [[unlikely]]
      return register_site();
    return interest == kEnabled;
  }

 private:
  friend class CallSiteRegistry;
  static constexpr std::uint8_t kUnknown = 0;
  static constexpr std::uint8_t kDisabled = 1;
  static constexpr std::uint8_t kEnabled = 2;

  // First pass through the statement: joins the registry that set_sink refreshes.
  bool register_site() noexcept;

  const Level level_;
  const std::string_view target_;
  std::atomic<std::uint8_t> interest_{kUnknown};
  CallSite* next_ = nullptr;  // registry link, guarded by the registry's mutex
};

namespace detail {

// Formats into a buffer of the calling thread and writes to the sink without asking it again.
void vemit(Level level, std::string_view target, fmt::string_view format,
           fmt::format_args args) noexcept;

template <typename... Args>
void emit_format(const CallSite& site, fmt::format_string<Args...> format, Args&&... args) {
  vemit(site.level(), site.target(), format, fmt::make_format_args(args...));
}

}  // namespace detail
}  // namespace tarnwick::log

// Formats nothing unless the event would be recorded.
#define TW_LOG(level, target, ...)                                                               \
  do {                                                                                           \
    constinit static ::tarnwick::log::CallSite tw_log_site_{(level), (target)};                  \
    if (tw_log_site_.enabled()) ::tarnwick::log::detail::emit_format(tw_log_site_, __VA_ARGS__); \
  } while (0)
#define TW_TRACE(target, ...) TW_LOG(::tarnwick::log::Level::Trace, target, __VA_ARGS__)
#define TW_DEBUG(target, ...) TW_LOG(::tarnwick::log::Level::Debug, target, __VA_ARGS__)
#define TW_INFO(target, ...) TW_LOG(::tarnwick::log::Level::Info, target, __VA_ARGS__)
#define TW_WARN(target, ...) TW_LOG(::tarnwick::log::Level::Warn, target, __VA_ARGS__)
#define TW_ERROR(target, ...) TW_LOG(::tarnwick::log::Level::Error, target, __VA_ARGS__)
