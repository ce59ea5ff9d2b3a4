// Arbitrary bytes on a connection: HTTP/1.1, or HTTP/2 when they happen to open with its preface.
#include <cstddef>
#include <cstdint>

#include "http_front.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwick::fuzz::serve_bytes({reinterpret_cast<const char*>(data), size});
  return 0;
}
