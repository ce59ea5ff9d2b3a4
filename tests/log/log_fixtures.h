// Small fixtures shared by the logging tests: a scratch folder, a movable working directory, a
// redirected file descriptor, a clock that stands still until told, and a bounded wait.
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

namespace tarnwick::log::testing {

// Creates a uniquely named folder under the system temp directory; mkdtemp fills in the XXXXXX in
// place, so the pattern must be a writable buffer. The destructor removes the folder and
// everything in it, ignoring errors.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tw-log-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Changes the working directory of the whole process, so every thread sees the change until the
// destructor puts the previous directory back.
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
  // The original descriptor is saved with dup. The scratch file is unlinked at once, so it
  // disappears with its last descriptor but stays readable through file_.
  explicit FdCapture(int fd) : fd_(fd), saved_(::dup(fd)) {
    char name[] = "/tmp/tw-log-capture-XXXXXX";
    file_ = ::mkstemp(name);
    ::unlink(name);
    ::dup2(file_, fd_);
  }
  ~FdCapture() { restore(); }
  // A second call does nothing, because saved_ is set to -1 after the first.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  // Uses pread from offset 0, so it sees everything written so far without moving the file offset
  // the writers use.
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

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // done is checked before the deadline, so a condition that holds at the last check still returns
  // true; polling every 2 ms gives about 2500 checks in the default 5 seconds.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A wall clock that shows whatever instant the test sets.
class ManualClock {
 public:
  // The atomic sits behind a shared_ptr, so each Clock from clock() keeps it alive and sees every
  // later set, even after this object is gone.
  explicit ManualClock(TimePoint start) : now_(std::make_shared<std::atomic<TimePoint>>(start)) {}
  void set(TimePoint t) const { now_->store(t); }
  Clock clock() const {
    return [now = now_] { return now->load(); };
  }

 private:
  std::shared_ptr<std::atomic<TimePoint>> now_;
};

inline TimePoint utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0,
                     int micros = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} +
         microseconds{micros};
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because a later setenv may overwrite what getenv pointed to; a null
    // value unsets the variable instead.
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (previous_)
      ::setenv(name_, previous_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

}  // namespace tarnwick::log::testing
