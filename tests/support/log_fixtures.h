// Fixtures of the logging tests: a movable working directory, a redirected file descriptor and a
// clock that stands still until told.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "log/clock.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tarnwick::testing {

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& to) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
  }
  ~ScopedCwd() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

// Points `fd` (standard output, say) at a scratch file until destroyed.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd), saved_(::dup(fd)) {
    char name[] = "/tmp/tw-log-capture-XXXXXX";
    file_ = ::mkstemp(name);
    ::unlink(name);
    ::dup2(file_, fd_);
  }
  ~FdCapture() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  std::string text() const {
    std::string out;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int fd_;
  int saved_;
  int file_;
};

// A wall clock that shows whatever instant the test sets.
class ManualClock {
 public:
  explicit ManualClock(log::TimePoint start)
      : now_(std::make_shared<std::atomic<log::TimePoint>>(start)) {}
  void set(log::TimePoint t) const { now_->store(t); }
  log::Clock clock() const {
    return [now = now_] { return now->load(); };
  }

 private:
  std::shared_ptr<std::atomic<log::TimePoint>> now_;
};

inline log::TimePoint utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0,
                          int micros = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} +
         microseconds{micros};
}

}  // namespace tarnwick::testing
