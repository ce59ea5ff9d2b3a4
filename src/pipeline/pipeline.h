// The per-request processor of non-streaming chat requests: classification (the local model, with
// the keyword classifier as fallback), routing, the route's work, image screening and timing.
// Built once from a Config and then only read: many requests run `process` at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "error/app_error.h"
#include "intent/intent.h"
#include "intent/intent_classifier.h"
#include "intent/route.h"
#include "net/asio.h"
#include "pipeline/command_suggestions.h"
#include "wire/chat_request.h"

namespace tarnwick::pipeline {

// What the image screening decided: kept (in compressed form) or dropped. The codes are fixed.
enum class ImageAction : std::uint8_t { Compress = 2, Drop = 4 };

struct ProcessedImage {
  std::string path;  // the reference's url exactly as given
  std::string reason;
  std::optional<std::string> reserved_text_1;  // always absent
  std::optional<std::string> reserved_text_2;  // always absent
  std::optional<std::string> kept_path;        // the path again when kept
  ImageAction action = ImageAction::Compress;
  bool operator==(const ProcessedImage&) const = default;
};

struct PipelineResult {
  intent::IntentClassification classification;
  intent::Route route = intent::Route::RemoteOnly;
  bool is_local = false;  // route is LocalOnly
  std::vector<wire::ChatMessage> messages;
  std::vector<ProcessedImage> images;
  std::vector<LocalCommand> local_commands;
};

// Whether a (lower-cased) image path looks decorative: inside an ignored directory (between two
// slashes or two backslashes), naming a decorative word, or ending in .ico or .svg. Case-sensitive.
bool is_decorative_image(const config::ImagePipelineConfig& settings, std::string_view path);

class Pipeline {
 public:
  // Builds the local model client from a copy of `config.llm`; its failure is returned unchanged.
  [[nodiscard]] static std::expected<Pipeline, error::AppError> create(config::Config config);

  // Never fails: a failed classification exchange falls back on the keyword classifier.
  [[nodiscard]] net::Task<PipelineResult> process(std::vector<wire::ChatMessage> messages,
                                                  std::vector<wire::ImageUrl> images) const;

  const config::Config& config() const { return config_; }
  const intent::IntentClassifier& classifier() const { return classifier_; }

 private:
  Pipeline(config::Config config, intent::IntentClassifier classifier)
      : config_(std::move(config)),
        classifier_(std::move(classifier)),
        image_pipeline_(config_.image_pipeline),
        tool_execution_(config_.tool_execution),
        text_compression_(config_.text_compression) {}

  config::Config config_;
  intent::IntentClassifier classifier_;
  config::ImagePipelineConfig image_pipeline_;
  config::ToolExecutionConfig tool_execution_;
  config::TextCompressionConfig text_compression_;
};

}  // namespace tarnwick::pipeline
