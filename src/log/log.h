// The log event API used by every module. Events carry a level, a target (the emitting module,
// e.g. "tarnwick::server") and a message. Until a logger is installed every event is discarded.
// Thread-safe: events may be emitted from any thread at any time.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The receiver of events that passed the filter. Installed once by start-up (or by a test).
class Sink {
 public:
  virtual ~Sink() = default;
  // Whether an event of this level and target would be recorded. Must be cheap and thread-safe.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs `sink` as the process-wide receiver (nullptr discards everything again). The caller
// keeps ownership and must keep it alive until it is replaced.
void set_sink(Sink* sink);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message);

}  // namespace tarnwick::log

// Formats nothing unless the event would be recorded.
#define TW_LOG(level, target, ...)                                                       \
  do {                                                                                   \
    if (::tarnwick::log::enabled((level), (target)))                                     \
      ::tarnwick::log::emit((level), (target), ::fmt::format(__VA_ARGS__));              \
  } while (0)
#define TW_TRACE(target, ...) TW_LOG(::tarnwick::log::Level::Trace, target, __VA_ARGS__)
#define TW_DEBUG(target, ...) TW_LOG(::tarnwick::log::Level::Debug, target, __VA_ARGS__)
#define TW_INFO(target, ...) TW_LOG(::tarnwick::log::Level::Info, target, __VA_ARGS__)
#define TW_WARN(target, ...) TW_LOG(::tarnwick::log::Level::Warn, target, __VA_ARGS__)
#define TW_ERROR(target, ...) TW_LOG(::tarnwick::log::Level::Error, target, __VA_ARGS__)
