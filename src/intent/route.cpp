/*
 * Maps a classification to a route. The explicit intent lists in the routing settings are checked
 * first. Next, a confidence at or above the threshold selects a route by intent. Low confidence,
 * and Unknown at any confidence, fall back according to uncertain_fallback_to_remote. route_text
 * gives each route its display text.
 */
#include "intent/route.h"

#include <algorithm>

#include "log/log.h"
#include "text/ascii.h"
#include "text/float_text.h"

namespace tarnwick::intent {
namespace {

constexpr std::string_view kTarget = "tarnwick::intent";

// Only ASCII case is folded, so "shell" or "Shell" in a list matches the SHELL intent.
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

Route decide_route(const config::RoutingConfig& routing, const IntentClassification& verdict) {
  const std::string_view name = intent_text(verdict.intent);
  // The local list is checked first, so an intent named in both lists routes LocalOnly.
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
      // A confident Unknown leaves the switch and is routed by the fallback flag below, with its
      // own log text.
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

  // e.g. with a threshold of 0.7 and DEBUG at 0.5, the route is RemoteOnly when the flag is set
  // and LocalThenRemote otherwise.
  if (routing.uncertain_fallback_to_remote) {
    TW_DEBUG(kTarget, "Routing: {} ({}) -> REMOTE_ONLY (low confidence fallback)", name,
             text::shortest_text(verdict.confidence, text::FloatLayout::DecimalBare));
    return Route::RemoteOnly;
  }
  TW_DEBUG(kTarget, "Routing: {} ({}) -> LOCAL_THEN_REMOTE (low confidence)", name,
           text::shortest_text(verdict.confidence, text::FloatLayout::DecimalBare));
  return Route::LocalThenRemote;
}

}  // namespace tarnwick::intent
