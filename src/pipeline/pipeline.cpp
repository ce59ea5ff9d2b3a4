#include "pipeline/pipeline.h"

#include <chrono>

#include "intent/keyword_classifier.h"
#include "llm/llm_client.h"
#include "log/log.h"
#include "pipeline/compression.h"
#include "text/case.h"

namespace tarnwick::pipeline {
namespace {

constexpr const char* kTarget = "tarnwick::pipeline";
constexpr std::string_view kDecorativeWords[] = {
    "logo",   "icon", "favicon",    "avatar",    "badge",      "button",
    "banner", "hero", "background", "wallpaper", "decoration",
};

}  // namespace

bool is_decorative_image(const config::ImagePipelineConfig& settings, std::string_view path) {
  for (const auto& directory : settings.ignored_directories) {
    if (path.find("/" + directory + "/") != std::string_view::npos) return true;
    if (path.find("\\" + directory + "\\") != std::string_view::npos) return true;
  }
  for (std::string_view word : kDecorativeWords)
    if (path.find(word) != std::string_view::npos) return true;
  return path.ends_with(".ico") || path.ends_with(".svg");
}

std::expected<Pipeline, error::AppError> Pipeline::create(config::Config config) {
  auto local_model = llm::LlmClient::create(config.llm);
  if (!local_model) return std::unexpected(std::move(local_model.error()));
  intent::IntentClassifier classifier(std::move(*local_model), config.routing);
  return Pipeline(std::move(config), std::move(classifier));
}

net::Task<PipelineResult> Pipeline::process(std::vector<wire::ChatMessage> messages,
                                            std::vector<wire::ImageUrl> images) const {
  const auto start = std::chrono::steady_clock::now();
  TW_INFO(kTarget, "Stage 1: Intent Classification");

  PipelineResult result;
  auto classified = co_await classifier_.classify_with_llm(messages);
  if (classified) {
    result.classification = std::move(*classified);
  } else {
    TW_WARN(kTarget, "LLM classification failed: {}, falling back to fast classifier",
            error::app_error_display(classified.error()));
    result.classification = intent::classify_by_keywords(messages);
  }

  result.route = classifier_.decide_route(result.classification);
  result.is_local = result.route == intent::Route::LocalOnly;

  if (result.is_local) {
    result.local_commands =
        maybe_suggest_commands(tool_execution_, result.classification, messages);
    result.messages = std::move(messages);
  } else {
    TW_INFO(kTarget, "Stage 2-4: Context Compression & Prompt Engineering");
    result.messages = compress_messages(text_compression_, std::move(messages));
  }

  if (config_.image_pipeline.enabled && !images.empty()) {
    TW_INFO(kTarget, "Stage 5-8: Image Processing ({} images)", images.size());
    result.images.reserve(images.size());
    for (auto& image : images) {
      ProcessedImage processed;
      const bool drop = is_decorative_image(image_pipeline_, text::to_lower(image.url)) &&
                        image_pipeline_.drop_decorative;
      processed.path = std::move(image.url);
      if (drop) {
        processed.reason = "Decorative image (logo/icon/favicon)";
        processed.action = ImageAction::Drop;
      } else {
        processed.reason = "Image passed relevance check, using compressed format";
        processed.kept_path = processed.path;
        processed.action = ImageAction::Compress;
      }
      result.images.push_back(std::move(processed));
    }
  }

  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto millis = elapsed.count() < 0
                          ? 0
                          : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  TW_INFO(kTarget, "Pipeline completed in {}ms, intent={}, route={}",
          static_cast<std::uint64_t>(millis), result.classification.intent, result.route);
  co_return result;
}

}  // namespace tarnwick::pipeline
