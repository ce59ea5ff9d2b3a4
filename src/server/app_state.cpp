#include "server/app_state.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarnwick::server {

AppState AppState::clone() const {
  auto pipeline = pipeline::Pipeline::create(config);
  if (!pipeline) {
    // A fatal stop: nothing has been bound or logged by the server yet.
    const std::string report =
        "Failed to clone pipeline: " + error::app_error_debug(pipeline.error()) + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return AppState{config, std::move(*pipeline), upstream_client, stats};
}

}  // namespace tarnwick::server
