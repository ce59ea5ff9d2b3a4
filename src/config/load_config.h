// Finding, reading and checking the configuration file. Runs once at start-up, before logging is
// installed; the two search events go to the log API all the same.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/config_error.h"

namespace tarnwick::config {

// The fallback candidates of the search.
struct SearchPlaces {
  std::string default_file = "config/default.yaml";  // under the working directory
  std::optional<std::string> user_file;              // the per-user file, when there is a folder
};

// The places the search uses: "config/default.yaml" and `user_config_path()`.
SearchPlaces default_search_places();

// The per-user file: "tarnwick/config.yaml" under $XDG_CONFIG_HOME when that is an absolute path,
// else under "$HOME/.config" when HOME is set and not empty; none otherwise.
std::optional<std::string> user_config_path();

// The search: the given path, then the default file, then the per-user file. The first candidate
// that is present (its metadata can be had, links followed; a directory counts) is loaded and
// its outcome is final. With none present: NotFound naming the given path only.
[[nodiscard]] std::expected<Config, ConfigError> load_config(std::string_view path);
[[nodiscard]] std::expected<Config, ConfigError> load_config(std::string_view path,
                                                             const SearchPlaces& places);

// Reads one file (FileRead on any failure, invalid UTF-8 included), reads its document (Parse)
// and runs the checks (Validation).
[[nodiscard]] std::expected<Config, ConfigError> load_config_file(std::string_view path);

// The five checks in order; the first that fails is reported.
[[nodiscard]] std::expected<void, ConfigError> validate_config(const Config& config);

}  // namespace tarnwick::config
