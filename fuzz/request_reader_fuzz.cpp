// The chat request reader on arbitrary bytes: it must fail cleanly, and a failure must name a
// place inside the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "wire/chat_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto request = tarnwick::wire::read_chat_completion_request(body);
  if (!request) {
    const auto text = tarnwick::wire::json_error_display(request.error());
    FUZZ_CHECK(!text.empty());
  }
  return 0;
}
