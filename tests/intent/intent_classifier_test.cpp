/*
 * Tests IntentClassifier::classify_with_llm against a FakeHttpServer that serves the
 * chat-completions path and records each request. Each test queues a canned reply, points a
 * classifier at the fake, and runs the asynchronous call to completion. It then checks both the
 * verdict and the request body the fake captured. The cases cover prompt assembly from the last
 * user message, the shortcut when there is no user text, choice selection, parse failure, and an
 * HTTP error passed through unchanged.
 */
#include "intent/intent_classifier.h"

#include <gtest/gtest.h>

#include "intent/prompts.h"
#include "support/builders.h"
#include "support/fake_http_server.h"
#include "support/shared_runtime.h"

namespace tarnwick::intent {
namespace {

using testing::completion;
using testing::completion_with;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::message;

// Every LLM setting except the endpoint keeps its default, so each request from this classifier
// lands on the fake server.
IntentClassifier classifier_for(const FakeHttpServer& fake) {
  config::LlmConfig settings;
  settings.endpoint = fake.url("/v1/chat/completions");
  return IntentClassifier(*llm::LlmClient::create(settings),
                          config::RoutingConfig::section_default());
}

// block_on drives the asynchronous call to its result on the process-wide runtime, so a test can
// assert on it directly.
std::expected<IntentClassification, error::AppError> classify(
    const IntentClassifier& classifier, const std::vector<wire::ChatMessage>& messages) {
  return testing::shared_runtime().block_on(classifier.classify_with_llm(messages));
}

TEST(ClassifyWithLlm, AsksAboutTheLastUserMessageWithTheFixedPrompts) {
  FakeHttpServer fake;
  // The reply wraps the JSON object in prose, so the classifier must pick out the braced span
  // before reading it.
  fake.reply_with(FakeReply::json(completion(
      R"(Sure! {\"intent\": \"debug\", \"confidence\": 0.75, \"reasoning\": \"trace\"} done)")));
  auto classifier = classifier_for(fake);
  // Only the last User message is used. The earlier user text, the system message and the trailing
  // assistant message are ignored, the image part contributes nothing, and the two text parts are
  // joined with a line feed.
  const std::vector<wire::ChatMessage> messages = {
      message(wire::Role::User, "an earlier question"),
      message(wire::Role::System, "be brief"),
      message(wire::Role::User, wire::ContentParts{wire::TextPart{"why does this"},
                                                   wire::ImageUrlPart{{"http://x/a.png", {}}},
                                                   wire::TextPart{"crash?"}}),
      message(wire::Role::Assistant, "hmm"),
  };
  auto verdict = classify(classifier, messages);
  ASSERT_TRUE(verdict) << error::app_error_display(verdict.error());
  EXPECT_EQ(*verdict, (IntentClassification{Intent::Debug, 0.75f, "trace", std::nullopt}));

  ASSERT_EQ(fake.request_count(), 1u);
  auto sent = wire::read_chat_completion_request(fake.requests()[0].body);
  ASSERT_TRUE(sent);
  // The outgoing request holds exactly two messages: the fixed system prompt, then one user
  // message made of the classification prompt, the separator and the joined text.
  ASSERT_EQ(sent->messages.size(), 2u);
  EXPECT_EQ(sent->messages[0].role, wire::Role::System);
  EXPECT_EQ(std::get<std::string>(sent->messages[0].content), kClassificationSystemPrompt);
  EXPECT_EQ(sent->messages[1].role, wire::Role::User);
  EXPECT_EQ(std::get<std::string>(sent->messages[1].content),
            std::string(kClassificationPrompt) + "\n\nUser request:\nwhy does this\ncrash?");
  EXPECT_FALSE(sent->messages[1].name || sent->messages[1].tool_call_id ||
               sent->messages[1].tool_calls);
  // None of the optional request fields are set, and streaming stays off.
  EXPECT_FALSE(sent->max_tokens || sent->tools || sent->tool_choice || sent->stop);
  EXPECT_EQ(sent->stream, false);
}

TEST(ClassifyWithLlm, ShortcutsAMissingOrEmptyUserMessageWithoutAsking) {
  FakeHttpServer fake;
  auto classifier = classifier_for(fake);
  // This is the verdict returned, with no HTTP request, whenever no user text is found.
  const IntentClassification none{Intent::Unknown, 0.0f, "No user message found", std::nullopt};
  // The cases are: no messages; no user message; a last user message with empty text, where the
  // earlier user message is not consulted; and a part list with no parts.
  const std::vector<std::vector<wire::ChatMessage>> cases = {
      {},
      {message(wire::Role::System, "only a system message")},
      {message(wire::Role::User, "has text"), message(wire::Role::User, "")},
      {message(wire::Role::User, wire::ContentParts{})},
  };
  for (const auto& messages : cases) {
    auto verdict = classify(classifier, messages);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(*verdict, none);
  }
  // The fake must record no request across all four cases.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(ClassifyWithLlm, AsksEvenForAnImageOnlyMessage) {
  FakeHttpServer fake;
  fake.reply_with(FakeReply::json(completion(R"({\"intent\":\"VISION\",\"confidence\":1})")));
  auto classifier = classifier_for(fake);
  // An image-only message has no text but is not treated as missing, so the model is still asked.
  auto verdict =
      classify(classifier, {message(wire::Role::User, wire::ContentParts{wire::ImageUrlPart{
                                                          {"data:image/png;base64,AAAA", {}}}})});
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->intent, Intent::Vision);
  auto sent = wire::read_chat_completion_request(fake.requests().at(0).body);
  ASSERT_TRUE(sent);
  // Nothing follows the separator, because the image part adds no text.
  EXPECT_TRUE(std::get<std::string>(sent->messages.at(1).content).ends_with("User request:\n"));
}

TEST(ClassifyWithLlm, ReadsTheFirstChoiceAndFailsOnNone) {
  FakeHttpServer fake;
  auto classifier = classifier_for(fake);
  const auto user = std::vector{message(wire::Role::User, "list files")};

  // The first of the two choices has list content whose text parts together form one object. The
  // second choice, META, must be ignored, and the missing reasoning takes the default text.
  fake.reply_with(FakeReply::json(completion_with(
      R"([{"index":0,"message":{"role":"assistant","content":[{"type":"text","text":"{\"intent\":"},{"type":"text","text":"\"SHELL\"}"}]},"finish_reason":"stop"},)"
      R"({"index":1,"message":{"role":"assistant","content":"{\"intent\":\"META\"}"},"finish_reason":"stop"}])")));
  auto verdict = classify(classifier, user);
  ASSERT_TRUE(verdict) << error::app_error_display(verdict.error());
  EXPECT_EQ(verdict->intent, Intent::Shell);
  EXPECT_EQ(verdict->reasoning, "No reasoning provided");

  // With no choices there is no text to read, so the failure is the JSON reader's end-of-input
  // message wrapped as an Intent error.
  fake.reply_with(FakeReply::json(completion_with("[]")));
  verdict = classify(classifier, user);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().kind(), error::AppErrorKind::Intent);
  EXPECT_EQ(*verdict.error().message(),
            "Failed to parse intent classification: EOF while parsing a value at line 1 column 0");
}

// An HTTP failure from the client keeps its Llm kind and its message; it is not rewrapped as an
// Intent error.
TEST(ClassifyWithLlm, ReturnsTheClientsFailureUnchanged) {
  FakeHttpServer fake;
  FakeReply busy;
  busy.status = 503;
  busy.body = "busy";
  fake.reply_with(busy);
  auto classifier = classifier_for(fake);
  auto verdict = classify(classifier, {message(wire::Role::User, "hello")});
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().kind(), error::AppErrorKind::Llm);
  EXPECT_EQ(*verdict.error().message(), "Request failed with status 503 Service Unavailable: busy");
}

}  // namespace
}  // namespace tarnwick::intent
