// Whatever the request reader accepts, the writer must emit a text that reads back to an equal
// record, and writing that record again must give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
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
  FUZZ_CHECK(*second == *first);
  FUZZ_CHECK(write_chat_completion_request(*second) == written);
  return 0;
}
