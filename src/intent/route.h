// The routing decision: whether the proxy answers a chat request itself or forwards it.
// Pure apart from one debug event; thread-safe.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "intent/intent.h"

namespace tarnwick::intent {

enum class Route : std::uint8_t {
  LocalOnly,        // the proxy answers the request itself
  LocalThenRemote,  // the messages are compressed and the request is forwarded
  RemoteOnly,       // the same as LocalThenRemote
};

// The display text: "local_only", "local_then_remote", "remote_only".
std::string_view route_text(Route route);

// Decides the route: the explicit local list, then the explicit remote list (entries compared with
// ASCII-only case folding), then the confidence against the threshold (NaN on either side counts
// as low). Emits exactly one DEBUG event on "tarnwick::intent" naming the decision.
Route decide_route(const config::RoutingConfig& routing, const IntentClassification& verdict);

}  // namespace tarnwick::intent

template <>
struct fmt::formatter<tarnwick::intent::Route> : fmt::formatter<std::string_view> {
  auto format(tarnwick::intent::Route route, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tarnwick::intent::route_text(route), ctx);
  }
};
