/*
 * Builds the logger options from the log level (the option if given, else the configuration) with
 * a console layer on standard output. If a log file is configured, it opens the daily file and
 * starts its writer thread, and a failure in either step returns a `FatalLogError`. The logger is
 * installed only after both steps succeed.
 */
#include "main/init_logging.h"

#include <fmt/format.h>

#include <csignal>
#include <memory>
#include <utility>

#include "log/line_format.h"
#include "log/logger.h"

namespace tarnwick::main {

std::expected<std::optional<log::LogGuard>, FatalLogError> init_logging(
    std::optional<std::string_view> log_level, const config::Config& config, log::Clock clock) {
  // A closed standard output must cost the line, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  // An option given as empty text still overrides the configured level.
  const std::string_view filter_text = log_level ? *log_level : config.logging.level;
  log::LoggerOptions options{
      .filter = log::Filter::parse_or_info(filter_text),
      .console = log::ConsoleOutput{.fd = STDOUT_FILENO, .colour = log::colour_from_environment()},
      .file = std::nullopt,
      .clock = clock,
  };

  std::optional<log::LogGuard> guard;
  if (config.logging.file) {
    // The daily file is opened at the clock's current time.
    auto file = log::DailyFile::open(*config.logging.file, clock());
    if (!file)
      return std::unexpected(
          FatalLogError{FatalLogError::Kind::FileAppender,
                        "initializing rolling file appender failed: " + file.error().to_string()});
    auto writer = log::FileWriter::start(std::move(*file), {.clock = clock});
    if (!writer)
      return std::unexpected(
          FatalLogError{FatalLogError::Kind::WriterThread,
                        fmt::format("failed to start the log file writer thread: {} (os error {})",
                                    writer.error().message(), writer.error().value())});
    options.file = log::FileOutput{.writer = *writer, .colour = log::colour_from_environment()};
    // The guard shares the writer with the file layer, and the caller must hold it to keep lines
    // flowing to the file.
    guard.emplace(*writer);
  }

  log::install(std::make_unique<log::Logger>(std::move(options)));
  return guard;
}

}  // namespace tarnwick::main
