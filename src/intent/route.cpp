#include "intent/route.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "log/log.h"
#include "text/ascii.h"

namespace tarnwick::intent {
namespace {

constexpr std::string_view kTarget = "tarnwick::intent";

bool listed(const std::vector<std::string>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(),
                     [name](const std::string& entry) { return text::ascii_iequals(entry, name); });
}

}  // namespace

std::string_view route_text(Route route) {
  switch (route) {
    case Route::LocalOnly:
      return "local_only";
    case Route::LocalThenRemote:
      return "local_then_remote";
    case Route::RemoteOnly:
      break;
  }
  return "remote_only";
}

std::string format_confidence(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // The shortest round-trip digits come from the scientific form ("d.ddde±x"); they are then laid
  // out positionally. The fixed form of to_chars would print exact digits for large values.
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  std::string_view exponent_text = sci.substr(e_pos + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  std::string out;
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  if (digits == "0") {
    out.push_back('0');
    return out;
  }
  // digits d1 d2 ... dn stand for d1.d2...dn × 10^exponent.
  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

Route decide_route(const config::RoutingConfig& routing, const IntentClassification& verdict) {
  const std::string_view name = intent_text(verdict.intent);
  if (listed(routing.local_only_intents, name)) {
    TW_DEBUG(kTarget, "Routing: {} -> LOCAL_ONLY (explicit)", name);
    return Route::LocalOnly;
  }
  if (listed(routing.remote_only_intents, name)) {
    TW_DEBUG(kTarget, "Routing: {} -> REMOTE_ONLY (explicit)", name);
    return Route::RemoteOnly;
  }

  // An ordered comparison: false when either side is NaN, so NaN takes the low-confidence step.
  if (verdict.confidence >= routing.confidence_threshold) {
    switch (verdict.intent) {
      case Intent::Shell:
      case Intent::Meta:
        TW_DEBUG(kTarget, "Routing: {} -> LOCAL_ONLY (high confidence)", name);
        return Route::LocalOnly;
      case Intent::SimpleCode:
      case Intent::Debug:
      case Intent::Review:
      case Intent::Vision:
        TW_DEBUG(kTarget, "Routing: {} -> LOCAL_THEN_REMOTE", name);
        return Route::LocalThenRemote;
      case Intent::Architecture:
      case Intent::Exploration:
        TW_DEBUG(kTarget, "Routing: {} -> REMOTE_ONLY", name);
        return Route::RemoteOnly;
      case Intent::Unknown:
        break;
    }
    if (routing.uncertain_fallback_to_remote) {
      TW_DEBUG(kTarget, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)");
      return Route::RemoteOnly;
    }
    TW_DEBUG(kTarget, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE");
    return Route::LocalThenRemote;
  }

  if (routing.uncertain_fallback_to_remote) {
    TW_DEBUG(kTarget, "Routing: {} ({}) -> REMOTE_ONLY (low confidence fallback)", name,
             format_confidence(verdict.confidence));
    return Route::RemoteOnly;
  }
  TW_DEBUG(kTarget, "Routing: {} ({}) -> LOCAL_THEN_REMOTE (low confidence)", name,
           format_confidence(verdict.confidence));
  return Route::LocalThenRemote;
}

}  // namespace tarnwick::intent
