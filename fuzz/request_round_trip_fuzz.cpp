// Whatever the request reader accepts, the writer must emit a text that reads back to an equal
// record (but for floats too large for 32 bits), and writing that record again must give the
// same text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <optional>
#include <string_view>

#include "fuzz_check.h"
#include "wire/chat_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick::wire;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto first = read_chat_completion_request(body);
  if (!first) return 0;
  const std::string written = write_chat_completion_request(*first);
  auto second = read_chat_completion_request(written);
  if (!second) {
    std::fprintf(stderr, "written text does not read back: %s\n%s\n",
                 json_error_display(second.error()).c_str(), written.c_str());
    std::abort();
  }
  // A float beyond the 32-bit range reads as an infinity and is written as null, which reads back
  // as absent: the record that comes back has no such value.
  ChatCompletionRequest expected = *first;
  for (std::optional<float>* value : {&expected.temperature, &expected.top_p})
    if (*value && !std::isfinite(**value)) value->reset();
  FUZZ_CHECK(*second == expected);
  const std::string again = write_chat_completion_request(*second);
  FUZZ_CHECK(again == write_chat_completion_request(expected));
  if (expected == *first) FUZZ_CHECK(again == written);
  return 0;
}
