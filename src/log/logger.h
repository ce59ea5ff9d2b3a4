// The process-wide logger: one filter in front of the console layer (standard output, with the
// thread number) and the optional file layer (the daily file, through its writer thread).
// Each event's line is formatted in a buffer of the emitting thread; the console gets it in one
// locked write, the file writer's queue gets it as one line.
#pragma once

#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "log/clock.h"
#include "log/file_writer.h"
#include "log/filter.h"
#include "log/log.h"

namespace tarnwick::log {

struct ConsoleOutput {
  int fd = STDOUT_FILENO;  // not owned
  bool colour = true;
};

struct FileOutput {
  std::shared_ptr<FileWriter> writer;
  bool colour = true;
};

struct LoggerOptions {
  Filter filter;
  std::optional<ConsoleOutput> console;
  std::optional<FileOutput> file;
  Clock clock = system_clock();  // the time written at the head of each line
};

class Logger final : public Sink {
 public:
  explicit Logger(LoggerOptions options);

  bool enabled(Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }
  void write(Level level, std::string_view target, std::string_view message) override;

  const Filter& filter() const noexcept { return filter_; }

 private:
  const Filter filter_;
  const std::optional<ConsoleOutput> console_;
  const std::optional<FileOutput> file_;
  const Clock clock_;
  std::mutex console_mutex_;  // keeps lines of different threads whole on the console
};

// Makes `logger` the process-wide sink for the rest of the process. Loggers installed this way
// are never destroyed, so threads still logging while the process ends never see a dead one.
void install(std::unique_ptr<Logger> logger);

}  // namespace tarnwick::log
