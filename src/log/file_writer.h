// The background writer of the daily file: logging threads hand finished lines to a bounded queue
// and return at once; one dedicated thread (the only one allowed to block on the disk) writes them
// in queue order. A line that finds the queue full (in lines or in bytes) is dropped and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "log/clock.h"
#include "log/daily_file.h"

namespace tarnwick::log {

inline constexpr std::size_t kFileQueueLines = 128000;
// Queued bytes at most: a burst of long lines is dropped like a burst of many.
inline constexpr std::size_t kFileQueueBytes = 32 * 1024 * 1024;

class FileWriter {
 public:
  struct Options {
    std::size_t capacity = kFileQueueLines;
    std::size_t max_bytes = kFileQueueBytes;
    Clock clock = system_clock();  // read by the writer thread for the file's date
  };

  // Starts the writer thread; its error when the thread cannot be started.
  [[nodiscard]] static std::expected<std::shared_ptr<FileWriter>, std::error_code> start(
      DailyFile file, Options options);

  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // Stops the writer as `stop` does, if that has not happened yet.
  ~FileWriter();

  // Queues one finished line; false when it was dropped (queue full, or writer stopped).
  // Thread-safe; never waits.
  bool try_write(std::string_view line) noexcept;
  std::uint64_t dropped() const noexcept;

  // Asks the writer to end after the lines queued so far, waiting at most 100 ms for room for
  // that request (else says so on standard output and returns), then at most 1 s for the writer
  // to write them and end. A writer that overruns is left to finish on its own.
  void stop() noexcept;

  struct State;

 private:
  FileWriter(std::shared_ptr<State> state, std::thread thread) noexcept;

  std::shared_ptr<State> state_;  // shared with the writer thread, which may outlive this
  std::thread thread_;
};

// Keeps the file writer running; releasing it (destruction, or `release`) stops the writer.
class LogGuard {
 public:
  LogGuard() = default;
  explicit LogGuard(std::shared_ptr<FileWriter> writer) noexcept : writer_(std::move(writer)) {}
  LogGuard(LogGuard&& other) noexcept = default;
  LogGuard& operator=(LogGuard&& other) noexcept {
    if (this != &other) {
      release();
      writer_ = std::move(other.writer_);
    }
    return *this;
  }
  ~LogGuard() { release(); }

  void release() noexcept {
    if (writer_) {
      writer_->stop();
      writer_.reset();
    }
  }

 private:
  std::shared_ptr<FileWriter> writer_;
};

}  // namespace tarnwick::log
