// The YAML configuration reader on arbitrary documents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/read_config.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = tarnwick::config::read_config_text(text);
  // A rejected document must still produce a non-empty display message; an accepted one only has
  // to get through reading without crashing.
  if (!config) FUZZ_CHECK(!tarnwick::config::read_error_display(config.error()).empty());
  return 0;
}
