/*
 * Finds, reads and checks the configuration file. The two-argument load_config tries the given
 * path, then the default file, then the per-user file, and hands the first one whose stat succeeds
 * to load_config_file. load_config_file reads the whole file as UTF-8 text, passes it to
 * read_config_text, and then runs validate_config on the result. Each stage wraps its failure in
 * its own ConfigError kind (file read, parse, validation), so the error shows where loading
 * stopped. Only user_config_path reads the environment, and only the one-argument load_config
 * calls it.
 */
#include "config/load_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "config/read_config.h"
#include "log/log.h"
#include "text/utf8.h"

namespace tarnwick::config {
namespace {

constexpr std::string_view kLogTarget = "tarnwick::config";

// A path with an embedded NUL names no file; passing it to the OS would name a shorter one.
bool usable_path(std::string_view path) { return path.find('\0') == std::string_view::npos; }

// Once a candidate is present the search ends, even if it then cannot be read. A directory or an
// unreadable file makes load_config_file fail with FileRead, and the later candidates are never
// tried.
bool is_present(const std::string& path) {
  struct stat info {};
  return usable_path(path) && ::stat(path.c_str(), &info) == 0;
}

// Closes the descriptor when read_file returns. This covers the early error returns inside the
// read loop and the bad_alloc path.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<std::string, sys::IoError> read_file(const std::string& path) {
  if (!usable_path(path))
    return std::unexpected(sys::IoError::simple(sys::IoErrorKind::InvalidInput,
                                                "file name contained an unexpected NUL byte"));
  // O_CLOEXEC stops the descriptor from being inherited by any process spawned while the file is
  // open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys::IoError::os(errno));
  FdCloser closer{fd};
  std::string data;
  try {
    struct stat info {};
    // The size is only a capacity hint, taken for regular files alone. Pipes and files that report
    // size 0 are still read to EOF by the loop. An enormous size makes reserve throw, which the
    // catch below turns into OutOfMemory.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
      data.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0) {
        // A read interrupted by a signal is retried, not treated as an I/O failure.
        if (errno == EINTR) continue;
        return std::unexpected(sys::IoError::os(errno));
      }
      if (got == 0) break;
      data.append(buffer, static_cast<std::size_t>(got));
    }
  } catch (const std::bad_alloc&) {
    // Covers bad_alloc from both reserve and append.
    return std::unexpected(
        sys::IoError::simple(sys::IoErrorKind::OutOfMemory, "memory allocation failed"));
  }
  // The check runs once over the complete contents. An empty file passes and is handed to the
  // parser.
  if (!text::is_valid_utf8(data))
    return std::unexpected(sys::IoError::simple(sys::IoErrorKind::InvalidData,
                                                  "stream did not contain valid UTF-8"));
  return data;
}

// Adds a separator only when one is missing: "/home/u" with ".config" gives "/home/u/.config", and
// "/x/" with "y" gives "/x/y".
std::string join(std::string base, std::string_view rest) {
  if (!base.ends_with('/')) base += '/';
  base += rest;
  return base;
}

}  // namespace

std::optional<std::string> user_config_path() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
    return join(xdg, "tarnwick/config.yaml");
  // Unlike XDG_CONFIG_HOME, HOME is not checked for being absolute; only an unset or empty HOME is
  // skipped.
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0')
    return join(join(home, ".config"), "tarnwick/config.yaml");
  return std::nullopt;
}

SearchPlaces default_search_places() {
  SearchPlaces places;
  places.user_file = user_config_path();
  return places;
}

std::expected<Config, ConfigError> load_config(std::string_view path) {
  return load_config(path, default_search_places());
}

std::expected<Config, ConfigError> load_config(std::string_view path, const SearchPlaces& places) {
  const std::string given(path);
  // The caller's path is tried first, and its outcome, success or failure, is returned without
  // falling back.
  if (is_present(given)) return load_config_file(given);
  if (is_present(places.default_file)) {
    TW_INFO(kLogTarget, "Using default configuration from: {}", places.default_file);
    return load_config_file(places.default_file);
  }
  if (places.user_file && is_present(*places.user_file)) {
    TW_INFO(kLogTarget, "Using user configuration from: {}", *places.user_file);
    return load_config_file(*places.user_file);
  }
  // The default and per-user candidates are tried but not named here.
  return std::unexpected(ConfigError::not_found("Configuration file not found: " + given +
                                                ". Create one from config/default.yaml"));
}

std::expected<Config, ConfigError> load_config_file(std::string_view path) {
  auto text = read_file(std::string(path));
  if (!text) return std::unexpected(ConfigError::file_read(std::move(text.error())));
  auto config = read_config_text(*text);
  text = std::string();  // the text is not needed past reading
  if (!config) return std::unexpected(ConfigError::parse(std::move(config.error())));
  // validate_config already yields a ConfigError, so its error is passed on without rewrapping.
  if (auto checked = validate_config(*config); !checked)
    return std::unexpected(std::move(checked.error()));
  return std::move(*config);
}

std::expected<void, ConfigError> validate_config(const Config& config) {
  if (config.server.bind.empty())
    return std::unexpected(ConfigError::validation("server.bind must not be empty"));
  if (config.llm.endpoint.empty())
    return std::unexpected(ConfigError::validation("llm.endpoint must not be empty"));
  // Two ordered comparisons: NaN passes both, an infinity fails one.
  const float threshold = config.routing.confidence_threshold;
  if (threshold < 0.0f || threshold > 1.0f)
    return std::unexpected(
        ConfigError::validation("routing.confidence_threshold must be between 0.0 and 1.0"));
  // Zero is rejected; any positive value passes, with no upper bound.
  if (config.image_pipeline.max_dimension == 0)
    return std::unexpected(
        ConfigError::validation("image_pipeline.max_dimension must be greater than 0"));
  // The range is inclusive: 1 and 100 pass, 0 and 101 fail.
  if (config.image_pipeline.jpeg_quality < 1 || config.image_pipeline.jpeg_quality > 100)
    return std::unexpected(
        ConfigError::validation("image_pipeline.jpeg_quality must be between 1 and 100"));
  return {};
}

}  // namespace tarnwick::config
