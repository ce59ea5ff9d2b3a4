// Arbitrary frames after the HTTP/2 connection preface.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http_front.h"
#include "server/http2_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Prefixing the preface sends every input down the HTTP/2 path, so the fuzzed bytes are read as
  // frames.
  std::string bytes(tarnwick::server::kHttp2Preface);
  bytes.append(reinterpret_cast<const char*>(data), size);
  tarnwick::fuzz::serve_bytes(bytes);
  return 0;
}
