// The verdict reader on arbitrary model replies: the selected text lies inside the reply, and
// reading either gives a classification or the Intent failure, the same as reading the selected
// text as a whole JSON value gives.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "error/app_error.h"
#include "fuzz_check.h"
#include "intent/verdict_reader.h"
#include "wire/chat_request.h"
#include "wire/json_error.h"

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
  const auto whole = wire::read_json_value(selected);
  FUZZ_CHECK(verdict.has_value() == whole.has_value());
  if (whole) {
    FUZZ_CHECK(*verdict == intent::classification_from_verdict(*whole));
  } else {
    FUZZ_CHECK(error::app_error_display(verdict.error()) ==
               "Intent classification error: Failed to parse intent classification: " +
                   wire::json_error_display(whole.error()));
  }
  return 0;
}
