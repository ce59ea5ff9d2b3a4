/*
 * Builds the state request handlers share. create makes a pipeline and the remote service's
 * outgoing client, bounded by the upstream timeout; clone rebuilds only the pipeline and shares
 * the rest.
 */
#include "server/app_state.h"

#include <utility>

#include "text/seconds_limit.h"

namespace tarnwick::server {

std::expected<AppState, error::AppError> AppState::create(config::Config config) {
  // Passes a copy, since config is still read below and then moved into the state.
  auto pipeline = pipeline::Pipeline::create(config);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));

  net::OutgoingOptions options;
  options.timeout = text::seconds_to_limit(config.server.upstream_timeout_secs);
  auto remote_client = net::HttpClient::create(std::move(options));
  // A client failure comes back as a configuration validation error carrying the client's display
  // text.
  if (!remote_client)
    return std::unexpected(error::AppError::config(
        config::ConfigError::validation(net::http_error_display(remote_client.error()))));

  return AppState{std::move(config), std::move(*pipeline),
                  std::make_shared<const net::HttpClient>(std::move(*remote_client)),
                  std::make_shared<Stats>()};
}

std::expected<AppState, error::AppError> AppState::clone() const {
  auto pipeline = pipeline::Pipeline::create(config);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  return AppState{config, std::move(*pipeline), remote_client, stats};
}

}  // namespace tarnwick::server
