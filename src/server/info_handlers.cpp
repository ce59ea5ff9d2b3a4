/*
 * Builds the JSON bodies and 200 replies of the models, health and statistics endpoints by
 * appending fixed literals around JSON-escaped configuration strings, so the key order is fixed by
 * the code. The handlers read the shared state and build their bodies through the same helpers
 * that other callers can use directly.
 */
#include "server/info_handlers.h"

#include <string>

#include "net/url_display.h"
#include "wire/chat_request.h"

namespace tarnwick::server {
namespace {

net::Response json_reply(std::string body) {
  net::Response response;
  response.status = 200;
  response.headers.emplace_back("content-type", "application/json");
  response.body = std::move(body);
  return response;
}

}  // namespace

std::string models_body(const config::Config& config) {
  std::string body = R"({"data":[{"created":1700000000,"id":)";
  wire::write_json_string(config.llm.model, body);
  body += R"(,"object":"model","owned_by":"tarnwick"}],"object":"list"})";
  return body;
}

std::string stats_body(const config::Config& config, std::uint64_t requests_processed) {
  std::string body = R"({"image_pipeline_enabled":)";
  body += config.image_pipeline.enabled ? "true" : "false";
  body += R"(,"local_llm":)";
  // The endpoint appears in its url_display form, escaped as a JSON string, and the upstream URL
  // below is written the same way.
  wire::write_json_string(net::url_display(config.llm.endpoint), body);
  body += R"(,"requests_processed":)";
  body += std::to_string(requests_processed);
  body += R"(,"tool_execution_enabled":)";
  body += config.tool_execution.enabled ? "true" : "false";
  body += R"(,"upstream":)";
  wire::write_json_string(net::url_display(config.server.upstream_url), body);
  body += '}';
  return body;
}

net::Response list_models(const AppState& state) { return json_reply(models_body(state.config)); }

net::Response health_check() {
  return json_reply(R"({"service":"tarnwick","status":"healthy","version":"0.1.0"})");
}

net::Response get_stats(const AppState& state) {
  // A relaxed load is enough because the count is only reported and need not be ordered with any
  // other memory.
  const std::uint64_t count = state.stats->requests_processed.load(std::memory_order_relaxed);
  return json_reply(stats_body(state.config, count));
}

}  // namespace tarnwick::server
