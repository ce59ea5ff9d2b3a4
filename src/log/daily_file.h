// The daily log file: `base` + "." + the UTC date (the date alone for an empty base), relative to
// the working directory, opened for appending and created with its folders when missing. Writing
// at or after UTC midnight of a later day moves to that day's file first; older files stay.
// Used by one thread at a time (the file writer's).
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "log/clock.h"

namespace tarnwick::log {

struct FileInitError {
  std::string context;  // "failed to create log directory" or "failed to create log file"
  std::error_code error;
  // e.g. "failed to create log directory: Not a directory (os error 20)"
  std::string to_string() const;
};

class DailyFile {
 public:
  [[nodiscard]] static std::expected<DailyFile, FileInitError> open(std::string base,
                                                                    TimePoint now);
  static std::string name_for(std::string_view base, std::chrono::sys_days day);

  DailyFile(DailyFile&& other) noexcept;
  DailyFile& operator=(DailyFile&& other) noexcept;
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;
  ~DailyFile();

  // Writes `bytes` whole into the file for `now`. When the new day's file cannot be opened the
  // reason goes to standard error, the bytes go to the current file and the next write retries.
  // A failed write loses the bytes silently.
  void write(std::string_view bytes, TimePoint now) noexcept;

  const std::string& path() const noexcept { return path_; }

 private:
  DailyFile(std::string base, std::chrono::sys_days day, std::string path, int fd) noexcept;

  std::string base_;
  std::chrono::sys_days day_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace tarnwick::log
