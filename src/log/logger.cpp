/*
 * A sink that reads its clock once per event and formats a line per destination: the console, with
 * thread numbers, written straight to its descriptor under a lock, and the file, without them,
 * handed to its writer.
 */
#include "log/logger.h"

#include <cerrno>
#include <vector>

#include "log/line_format.h"

namespace tarnwick::log {

Logger::Logger(LoggerOptions options)
    : filter_(std::move(options.filter)),
      console_(std::move(options.console)),
      file_(std::move(options.file)),
      clock_(std::move(options.clock)) {}

void Logger::write(Level level, std::string_view target, std::string_view message) {
  const TimePoint now = clock_();
  thread_local fmt::memory_buffer line;
  if (console_) {
    line.clear();
    format_line(line, {.colour = console_->colour, .thread_number = true}, now, level, target,
                message);
    std::string_view rest(line.data(), line.size());
    // Locked only around the write, so lines from different threads do not interleave; the loop
    // resumes after partial writes and interrupts.
    std::lock_guard lock(console_mutex_);
    while (!rest.empty()) {
      const ssize_t n = ::write(console_->fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // a console that cannot be written loses the line, nothing else
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (file_) {
    line.clear();
    format_line(line, {.colour = file_->colour, .thread_number = false}, now, level, target,
                message);
    file_->writer->try_write(std::string_view(line.data(), line.size()));
  }
}

void install(std::unique_ptr<Logger> logger) {
  static std::mutex mutex;
  // Reachable from a static, so leak checkers see them as live.
  static auto* installed = new std::vector<std::unique_ptr<Logger>>;
  std::lock_guard lock(mutex);
  // The mutex keeps sink order and the kept list in step; earlier loggers are never freed, since
  // another thread may still write through a pointer it loaded.
  set_sink(logger.get());
  installed->push_back(std::move(logger));
}

}  // namespace tarnwick::log
