/*
 * Appends to one log file per UTC day and moves to the new day's file inside write once the given
 * time has passed midnight. An error while opening is returned as a FileInitError. Errors after
 * that go to standard error or are lost.
 */
#include "log/daily_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "log/line_format.h"

namespace tarnwick::log {
namespace {

// Folders are created only after a first open fails, and the open is then tried once more; the
// mode 0666 is further narrowed by the process umask.
std::expected<int, FileInitError> open_append(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, 0666);
  if (fd >= 0) return fd;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected(FileInitError{"failed to create log directory", error});
  }
  fd = ::open(path.c_str(), kFlags, 0666);
  if (fd >= 0) return fd;
  return std::unexpected(
      FileInitError{"failed to create log file", std::error_code(errno, std::system_category())});
}

void write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    // Loops over partial writes and retries on EINTR; any other error drops the rest of the bytes
    // without a report.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string FileInitError::to_string() const {
  return fmt::format("{}: {} (os error {})", context, error.message(), error.value());
}

// The base "logs/app" gives "logs/app." followed by the date that append_utc_date writes; an empty
// base gives the date alone, with no leading dot.
std::string DailyFile::name_for(std::string_view base, std::chrono::sys_days day) {
  fmt::memory_buffer name;
  if (!base.empty()) {
    name.append(base.data(), base.data() + base.size());
    name.push_back('.');
  }
  append_utc_date(name, day);
  return fmt::to_string(name);
}

std::expected<DailyFile, FileInitError> DailyFile::open(std::string base, TimePoint now) {
  // Flooring to days makes every instant of one UTC day name the same file.
  const auto day = std::chrono::floor<std::chrono::days>(now);
  std::string path = name_for(base, day);
  auto fd = open_append(path);
  if (!fd) return std::unexpected(fd.error());
  return DailyFile(std::move(base), day, std::move(path), *fd);
}

DailyFile::DailyFile(std::string base, std::chrono::sys_days day, std::string path, int fd) noexcept
    : base_(std::move(base)), day_(day), path_(std::move(path)), fd_(fd) {}

DailyFile::DailyFile(DailyFile&& other) noexcept
    : base_(std::move(other.base_)),
      day_(other.day_),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)) {}

DailyFile& DailyFile::operator=(DailyFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    base_ = std::move(other.base_);
    day_ = other.day_;
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DailyFile::~DailyFile() {
  if (fd_ >= 0) ::close(fd_);
}

void DailyFile::write(std::string_view bytes, TimePoint now) noexcept {
  const auto day = std::chrono::floor<std::chrono::days>(now);
  // Only a later day switches files; a clock that is set back keeps writing to the current file.
  if (day > day_) {
    try {
      std::string path = name_for(base_, day);
      if (auto fd = open_append(path)) {
        ::close(std::exchange(fd_, *fd));
        day_ = day;
        path_ = std::move(path);
      } else {
        const std::string report =
            fmt::format("Couldn't create writer for logs: {}\n", fd.error().to_string());
        write_all(STDERR_FILENO, report);
      }
    } catch (...) {
      // Out of memory while naming the new file: stay with the current one.
    }
  }
  write_all(fd_, bytes);
}

}  // namespace tarnwick::log
