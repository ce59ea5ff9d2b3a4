#include "server/app_state.h"

#include <utility>

namespace tarnwick::server {

std::expected<AppState, error::AppError> AppState::clone() const {
  auto pipeline = pipeline::Pipeline::create(config);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  return AppState{config, std::move(*pipeline), remote_client, stats};
}

}  // namespace tarnwick::server
