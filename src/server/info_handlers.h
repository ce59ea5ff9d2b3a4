// The models, health and statistics endpoints.
#pragma once

#include "net/http_types.h"
#include "server/app_state.h"

namespace tarnwick::server {

// {"data":[{"created":1700000000,"id":<llm.model>,"object":"model","owned_by":"tarnwick"}],
//  "object":"list"}
net::Response list_models(const AppState& state);
// {"service":"tarnwick","status":"healthy","version":"0.1.0"}
net::Response health_check();
// The counter and four configuration values, keys sorted.
net::Response get_stats(const AppState& state);

// The bodies alone, for callers that hold the parts rather than a state.
std::string models_body(const config::Config& config);
std::string stats_body(const config::Config& config, std::uint64_t requests_processed);

}  // namespace tarnwick::server
