// The level filter: a comma-separated list of directives, each a level (the default for targets
// no other directive names), a target (every level of it), or target=level. Span selectors in
// square brackets are accepted by the syntax; they select only events inside spans, which no
// event here ever is. An event is shown when the most specific directive whose target is a prefix
// of the event's target allows its level; an event no directive applies to is not shown.
// Immutable once built; safe to read from any number of threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace tarnwick::log {

// The most verbose level let through; Off lets nothing through.
enum class LevelFilter : std::uint8_t {
  Off = 0,
  Error = 1,
  Warn = 2,
  Info = 3,
  Debug = 4,
  Trace = 5
};

constexpr bool allows(LevelFilter filter, Level level) noexcept {
  return 5 - static_cast<int>(level) <= static_cast<int>(filter);
}

// "trace", "debug", "info", "warn", "error", "off" in any ASCII case, or one digit 0 (off) to
// 5 (trace).
std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept;

struct FilterParseError {
  std::string directive;  // the first directive that could not be read
};

class Filter {
 public:
  // The filter that shows nothing.
  Filter() = default;

  [[nodiscard]] static std::expected<Filter, FilterParseError> parse(std::string_view text);
  // `text` when it is a valid directive list, otherwise "info"; the fault is not reported.
  static Filter parse_or_info(std::string_view text);

  bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level any directive, span selectors included, can let through.
  LevelFilter max_level() const noexcept { return max_level_; }

 private:
  struct Directive {
    std::optional<std::string> target;
    LevelFilter level;
  };

  std::vector<Directive> statics_;  // most specific first
  LevelFilter statics_max_ = LevelFilter::Off;
  LevelFilter max_level_ = LevelFilter::Off;
};

}  // namespace tarnwick::log
