// The verdict reader on arbitrary model replies: the selected text lies inside the reply, and
// reading either gives a classification or the Intent failure.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "fuzz_check.h"
#include "intent/verdict_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const std::string_view selected = intent::select_verdict_text(reply);
  if (!selected.empty()) {
    FUZZ_CHECK(std::less_equal<>{}(reply.data(), selected.data()));
    FUZZ_CHECK(std::less_equal<>{}(selected.data() + selected.size(), reply.data() + reply.size()));
  }
  auto verdict = intent::parse_intent_classification(reply);
  if (!verdict) FUZZ_CHECK(verdict.error().kind() == error::AppErrorKind::Intent);
  return 0;
}
