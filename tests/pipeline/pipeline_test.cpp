#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <regex>

#include "intent/keyword_classifier.h"
#include "log/capture.h"
#include "pipeline/compression.h"
#include "support/builders.h"
#include "support/fake_http_server.h"
#include "support/shared_runtime.h"

namespace tarnwick::pipeline {
namespace {

using intent::Intent;
using intent::Route;
using testing::completion;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::message;
using testing::verdict_reply;

config::Config config_for(std::string endpoint) {
  config::Config config;
  config.llm.endpoint = std::move(endpoint);
  config.llm.timeout_secs = 5;
  return config;
}

Pipeline make(config::Config config) {
  auto made = Pipeline::create(std::move(config));
  EXPECT_TRUE(made);
  return std::move(*made);
}

PipelineResult process(const Pipeline& pipeline, std::vector<wire::ChatMessage> messages,
                       std::vector<wire::ImageUrl> images = {}) {
  return testing::shared_runtime().block_on(
      pipeline.process(std::move(messages), std::move(images)));
}

std::vector<std::string> lines(const log::CaptureSink& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events())
    if (e.target != "tarnwick::llm") out.push_back(e.message);
  return out;
}

const std::regex kCompleted(R"(Pipeline completed in \d+ms, intent=([A-Z_]+), route=([a-z_]+))");

unsigned short closed_port() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(Pipeline, KeepsALocalOnlyRequestsMessagesAndSuggestsCommands) {
  FakeHttpServer model;
  model.reply_with(verdict_reply("SHELL", "0.95"));
  auto pipeline = make(config_for(model.url("/v1/chat/completions")));
  const std::vector<wire::ChatMessage> messages = {
      message(wire::Role::User, wire::ContentParts{wire::TextPart{"list the files in src"},
                                                   wire::ImageUrlPart{{"http://x/shot.png", {}}}}),
  };
  log::CaptureSink capture;
  auto result = process(pipeline, messages);
  EXPECT_EQ(result.classification.intent, Intent::Shell);
  EXPECT_EQ(result.route, Route::LocalOnly);
  EXPECT_TRUE(result.is_local);
  EXPECT_EQ(result.messages, messages);
  EXPECT_EQ(result.local_commands,
            maybe_suggest_commands(config::ToolExecutionConfig::section_default(),
                                   result.classification, messages));
  EXPECT_FALSE(result.local_commands.empty());
  EXPECT_TRUE(result.images.empty());

  const auto logged = lines(capture);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], "Stage 1: Intent Classification");
  EXPECT_EQ(logged[1], "Routing: SHELL -> LOCAL_ONLY (explicit)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(logged[2], m, kCompleted)) << logged[2];
  EXPECT_EQ(m[1], "SHELL");
  EXPECT_EQ(m[2], "local_only");
}

TEST(Pipeline, CompressesARemoteRequestAfterTheRoutingLine) {
  FakeHttpServer model;
  model.reply_with(verdict_reply("DEBUG", "0.9"));
  auto config = config_for(model.url("/v1/chat/completions"));
  config.text_compression.max_files_in_listing = 2;
  auto pipeline = make(config);
  const std::vector<wire::ChatMessage> messages = {
      message(wire::Role::System, "a\nb\nc\nd"),
      message(wire::Role::User,
              wire::ContentParts{wire::TextPart{"one\ntwo"}, wire::TextPart{"three"}}),
  };
  log::CaptureSink capture;
  auto result = process(pipeline, messages);
  EXPECT_EQ(result.route, Route::LocalThenRemote);
  EXPECT_FALSE(result.is_local);
  EXPECT_EQ(result.messages, compress_messages(config.text_compression, messages));
  ASSERT_EQ(result.messages.size(), 2u);
  EXPECT_EQ(result.messages[0], messages[0]);
  EXPECT_TRUE(std::holds_alternative<std::string>(result.messages[1].content));
  EXPECT_TRUE(result.local_commands.empty());

  const auto logged = lines(capture);
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[1], "Routing: DEBUG -> LOCAL_THEN_REMOTE");
  EXPECT_EQ(logged[2], "Stage 2-4: Context Compression & Prompt Engineering");
  EXPECT_TRUE(std::regex_match(logged[3], kCompleted)) << logged[3];
}

TEST(Pipeline, SkipsTheModelForAnEmptyLastUserMessage) {
  FakeHttpServer model;
  auto pipeline = make(config_for(model.url("/v1/chat/completions")));
  for (const auto& messages : std::vector<std::vector<wire::ChatMessage>>{
           {message(wire::Role::User, "list files"), message(wire::Role::User, "")},
           {message(wire::Role::Assistant, "hello")},
       }) {
    log::CaptureSink capture;
    auto result = process(pipeline, messages);
    EXPECT_EQ(result.classification,
              (intent::IntentClassification{Intent::Unknown, 0.0f, "No user message found", {}}));
    EXPECT_EQ(result.route, Route::RemoteOnly);
    const auto logged = lines(capture);
    ASSERT_FALSE(logged.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(logged.back(), m, kCompleted));
    EXPECT_EQ(m[1], "UNKNOWN");
    EXPECT_EQ(m[2], "remote_only");
    for (const auto& line : logged) EXPECT_FALSE(line.starts_with("LLM classification failed"));
  }
  EXPECT_EQ(model.request_count(), 0u);
}

TEST(Pipeline, FallsBackOnTheKeywordClassifierForEveryFailedExchange) {
  FakeHttpServer model;
  FakeReply busy;
  busy.status = 503;
  busy.body = "busy";
  const std::string endpoint = model.url("/v1/chat/completions");
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/chat/completions";
  struct Case {
    const char* name;
    std::string endpoint;
    std::uint64_t timeout_secs;
    FakeReply reply;
    std::string warning_start;  // the warning up to the end of the error's kind prefix
    bool llm_error_line;
  } cases[] = {
      {"unreachable", refused, 5, {}, "LLM classification failed: HTTP request error: ", true},
      {"zero limit", endpoint, 0, {}, "LLM classification failed: HTTP request error: ", true},
      {"error status", endpoint, 5, busy,
       "LLM classification failed: LLM inference error: Request failed with status 503 Service "
       "Unavailable: busy, falling back to fast classifier",
       true},
      {"no chat completion", endpoint, 5, FakeReply::json("[1,2]"),
       "LLM classification failed: LLM inference error: Failed to parse LLM response: ", false},
      {"no verdict", endpoint, 5, FakeReply::json(completion("I think it is shell")),
       "LLM classification failed: Intent classification error: Failed to parse intent "
       "classification: ",
       false},
  };
  const std::vector<wire::ChatMessage> messages = {
      message(wire::Role::User, "please list all files in this directory")};
  const auto keywords = intent::classify_by_keywords(messages);
  for (auto& c : cases) {
    model.reply_with(c.reply);
    auto config = config_for(c.endpoint);
    config.llm.timeout_secs = c.timeout_secs;
    auto pipeline = make(config);
    log::CaptureSink capture;
    auto result = process(pipeline, messages);
    EXPECT_EQ(result.classification, keywords) << c.name;
    EXPECT_EQ(result.route, intent::decide_route(config.routing, keywords)) << c.name;

    std::vector<log::CapturedEvent> warnings;
    std::size_t llm_errors = 0;
    for (const auto& e : capture.events()) {
      if (e.level == log::Level::Warn) warnings.push_back(e);
      if (e.level == log::Level::Error && e.target == "tarnwick::llm") ++llm_errors;
    }
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0].target, "tarnwick::pipeline");
    EXPECT_TRUE(warnings[0].message.starts_with(c.warning_start)) << warnings[0].message;
    EXPECT_TRUE(warnings[0].message.ends_with(", falling back to fast classifier"));
    EXPECT_EQ(llm_errors, c.llm_error_line ? 1u : 0u) << c.name;
  }
}

TEST(Pipeline, ScreensImagesOnlyWhenTheStageIsEnabled) {
  FakeHttpServer model;
  model.reply_with(verdict_reply("VISION", "0.9"));
  const std::string endpoint = model.url("/v1/chat/completions");
  const std::vector<wire::ChatMessage> messages = {message(wire::Role::User, "see this")};
  const std::vector<wire::ImageUrl> images = {{"/proj/assets/shot.png", {}},
                                              {"/proj/My-Logo.PNG", {}},
                                              {"/proj/diagram.SVG", {}},
                                              {"/proj/screen.png", {}},
                                              {"/proj/static", {}}};

  auto pipeline = make(config_for(endpoint));
  log::CaptureSink capture;
  auto result = process(pipeline, messages, images);
  ASSERT_EQ(result.images.size(), 5u);
  const bool dropped[] = {true, true, true, false, false};
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& image = result.images[i];
    EXPECT_EQ(image.path, images[i].url);
    EXPECT_FALSE(image.reserved_text_1 || image.reserved_text_2);
    if (dropped[i]) {
      EXPECT_EQ(image.action, ImageAction::Drop) << image.path;
      EXPECT_EQ(static_cast<int>(image.action), 4);
      EXPECT_EQ(image.reason, "Decorative image (logo/icon/favicon)");
      EXPECT_FALSE(image.kept_path);
    } else {
      EXPECT_EQ(static_cast<int>(image.action), 2) << image.path;
      EXPECT_EQ(image.reason, "Image passed relevance check, using compressed format");
      EXPECT_EQ(image.kept_path, images[i].url);
    }
  }
  const auto logged = lines(capture);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "Stage 5-8: Image Processing (5 images)"),
            logged.end());

  auto keep = config_for(endpoint);
  keep.image_pipeline.drop_decorative = false;
  result = process(make(keep), messages, {images[1]});
  ASSERT_EQ(result.images.size(), 1u);
  EXPECT_EQ(result.images[0].action, ImageAction::Compress);
  EXPECT_EQ(result.images[0].kept_path, "/proj/My-Logo.PNG");

  log::CaptureSink one;
  (void)process(pipeline, messages, {images[3]});
  const auto single = lines(one);
  EXPECT_NE(std::find(single.begin(), single.end(), "Stage 5-8: Image Processing (1 images)"),
            single.end());

  auto off = config_for(endpoint);
  off.image_pipeline.enabled = false;
  log::CaptureSink none;
  result = process(make(off), messages, images);
  EXPECT_TRUE(result.images.empty());
  result = process(pipeline, messages, {});
  EXPECT_TRUE(result.images.empty());
  for (const auto& line : lines(none)) EXPECT_FALSE(line.starts_with("Stage 5-8")) << line;
}

TEST(IsDecorativeImage, MatchesDirectoriesWordsAndExtensionsCaseSensitively) {
  auto settings = config::ImagePipelineConfig::section_default();
  settings.ignored_directories.push_back("Shots");
  struct Case {
    const char* path;
    bool decorative;
  } cases[] = {
      {"/a/assets/b.png", true},    {"c:\\a\\img\\b.png", true},  {"/a/assets", false},
      {"/a/myassets/b.png", false}, {"/a/shots/b.png", false},    {"/a/Shots/b.png", true},
      {"/a/avatar.png", true},      {"/a/hero-image.jpg", true},  {"/a/photo.png", false},
      {"/a/b.ico", true},           {"/a/b.svg", true},           {"/a/b.SVG", false},
      {"/a/b.svg.png", false},      {"/a/backgrounds.png", true}, {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_decorative_image(settings, c.path), c.decorative) << c.path;
}

TEST(Pipeline, BuildsItsOwnLocalModelClientAndKeepsItsConfiguration) {
  auto config = config_for("http://127.0.0.1:1/v1/chat/completions");
  config.llm.model = "mine";
  auto pipeline = make(config);
  EXPECT_EQ(pipeline.classifier().local_model().settings().model, "mine");
  EXPECT_EQ(pipeline.config().llm.model, "mine");
  EXPECT_EQ(pipeline.classifier().routing().local_only_intents,
            config::RoutingConfig::section_default().local_only_intents);
}

}  // namespace
}  // namespace tarnwick::pipeline
