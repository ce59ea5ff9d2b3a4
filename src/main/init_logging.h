// Installs the process-wide logging facility from the command line and the configuration.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "log/clock.h"
#include "log/file_writer.h"

namespace tarnwick::main {

// A condition that must stop the process at once with status 101; `message` is the whole text
// for standard error, e.g. "initializing rolling file appender failed: failed to create log
// directory: Not a directory (os error 20)".
struct FatalLogError {
  enum class Kind : std::uint8_t { FileAppender, WriterThread };
  Kind kind;
  std::string message;
};

// The filter text is `log_level` when the option was given (even empty), else `logging.level`;
// text that is no valid directive list becomes "info". Installs the console layer and, when
// `logging.file` is set, the daily file layer; the handle then returned keeps the file writer
// running and must be held for as long as lines should reach the file. Called once, before any
// log line of the program's own. `clock` is replaceable for tests.
[[nodiscard]] std::expected<std::optional<log::LogGuard>, FatalLogError> init_logging(
    std::optional<std::string_view> log_level, const config::Config& config,
    log::Clock clock = log::system_clock());

}  // namespace tarnwick::main
