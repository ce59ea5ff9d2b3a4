// Reading the configuration document into a Config. Two attempts over the one parse of the text:
// first the records are read from the YAML event stream; only when that fails, from the document
// tree with merge keys resolved, which also accepts null for a document, a section or a list, but
// refuses numbers, booleans and null where text is expected. When both fail, the second attempt's
// error is the one returned. Never returns a partly filled Config.
#pragma once

#include <expected>
#include <string_view>

#include "config/config.h"
#include "config/read_error.h"

namespace tarnwick::config {

[[nodiscard]] std::expected<Config, ReadError> read_config_text(std::string_view text);

// Each attempt alone (both parse the text themselves); for tests and diagnostics.
[[nodiscard]] std::expected<Config, ReadError> read_config_from_events(std::string_view text);
[[nodiscard]] std::expected<Config, ReadError> read_config_from_tree(std::string_view text);

}  // namespace tarnwick::config
