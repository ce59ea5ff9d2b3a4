// The log filter parser on arbitrary directive lists; a parsed filter answers for any target.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "log/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick::log;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = Filter::parse(text);
  const Filter filter = Filter::parse_or_info(text);
  if (parsed) {
    for (const std::string_view target : {"tarnwick", "tarnwick::server", "hyper", "", "tarn"}) {
      for (const Level level :
           {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
        const bool shown = filter.enabled(level, target);
        FUZZ_CHECK(shown == parsed->enabled(level, target));
        // Nothing is shown beyond the most verbose level the filter admits.
        if (shown) FUZZ_CHECK(allows(filter.max_level(), level));
      }
    }
  } else {
    FUZZ_CHECK(filter.enabled(Level::Info, "tarnwick"));
    FUZZ_CHECK(!filter.enabled(Level::Debug, "tarnwick"));
  }
  return 0;
}
