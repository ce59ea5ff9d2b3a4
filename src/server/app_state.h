// The state the request handlers share, and the request counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

#include "config/config.h"
#include "error/app_error.h"
#include "net/http_client.h"
#include "pipeline/pipeline.h"

namespace tarnwick::server {

// The chat requests whose body was read. A lock-free counter: incrementing and reading never
// wait, and every read sees a value the counter really had.
struct Stats {
  std::atomic<std::uint64_t> requests_processed{0};
};

// Nothing in it changes after start-up but the counter, so handlers read it without locking.
struct AppState {
  config::Config config;
  pipeline::Pipeline pipeline;
  // Shared by every copy of the state: one connection pool for the remote service.
  std::shared_ptr<const net::HttpClient> remote_client;
  std::shared_ptr<Stats> stats;

  // The state start-up builds: the pipeline and the outgoing client of the remote service. Fails
  // when either cannot be built.
  [[nodiscard]] static std::expected<AppState, error::AppError> create(config::Config config);

  // A copy with its own configuration and its own newly built pipeline, sharing the remote
  // client and the counter. Fails when the pipeline cannot be built.
  [[nodiscard]] std::expected<AppState, error::AppError> clone() const;
};

}  // namespace tarnwick::server
