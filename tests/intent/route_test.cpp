/*
 * Tests decide_route, which picks LocalOnly, LocalThenRemote or RemoteOnly from a classification
 * and the routing settings, and logs exactly one debug line naming the branch. The precedence
 * checked is: the local-only list, then the remote-only list, then confidence below the threshold
 * (RemoteOnly with fallback on, otherwise LocalThenRemote), then a fixed table by intent, where
 * Unknown follows the fallback flag. It also checks route_text and that the decision is the same
 * with no log sink installed.
 */
#include "intent/route.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "log/capture.h"

namespace tarnwick::intent {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds settings from intent-name lists, which decide_route matches against intent names
// case-insensitively for ASCII letters only.
config::RoutingConfig routing(std::vector<std::string> local, std::vector<std::string> remote,
                              float threshold, bool fallback) {
  config::RoutingConfig r;
  r.local_only_intents = std::move(local);
  r.remote_only_intents = std::move(remote);
  r.confidence_threshold = threshold;
  r.uncertain_fallback_to_remote = fallback;
  return r;
}

// Reasoning and sub_intent play no part in routing.
IntentClassification verdict(Intent intent, float confidence) {
  return {intent, confidence, "why", std::nullopt};
}

TEST(RouteText, IsTheLowerCaseDisplayForm) {
  EXPECT_EQ(route_text(Route::LocalOnly), "local_only");
  EXPECT_EQ(route_text(Route::LocalThenRemote), "local_then_remote");
  EXPECT_EQ(route_text(Route::RemoteOnly), "remote_only");
  EXPECT_EQ(fmt::format("route={}", Route::RemoteOnly), "route=remote_only");
}

TEST(DecideRoute, TakesEachBranchWithExactlyOneDebugLine) {
  const auto defaults = config::RoutingConfig::section_default();
  // With no explicit lists and threshold 0.8, these two differ only in the fallback flag, so they
  // isolate the confidence rule and the intent table.
  const auto empty_on = routing({}, {}, 0.8f, true);
  const auto empty_off = routing({}, {}, 0.8f, false);
  struct Case {
    config::RoutingConfig settings;
    Intent intent;
    float confidence;
    Route route;
    const char* line;
  } cases[] = {
      // Explicit lists win whatever the confidence; the local list before the remote one.
      {defaults, Intent::Shell, 0.1f, Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (explicit)"},
      {defaults, Intent::Exploration, 0.99f, Route::RemoteOnly,
       "Routing: EXPLORATION -> REMOTE_ONLY (explicit)"},
      {routing({"DEBUG"}, {"DEBUG"}, 0.8f, true), Intent::Debug, 0.0f, Route::LocalOnly,
       "Routing: DEBUG -> LOCAL_ONLY (explicit)"},
      {routing({"UNKNOWN"}, {}, 0.8f, true), Intent::Unknown, 0.0f, Route::LocalOnly,
       "Routing: UNKNOWN -> LOCAL_ONLY (explicit)"},
      // Entries fold ASCII letters only and must have the same length.
      {routing({"shell"}, {}, 0.8f, true), Intent::Shell, 0.0f, Route::LocalOnly,
       "Routing: SHELL -> LOCAL_ONLY (explicit)"},
      {routing({"sImPle_CoDe"}, {}, 0.8f, true), Intent::SimpleCode, 0.0f, Route::LocalOnly,
       "Routing: SIMPLE_CODE -> LOCAL_ONLY (explicit)"},
      {routing({" SHELL", "SHELL ", "nonsense"}, {}, 0.8f, true), Intent::Shell, 0.1f,
       Route::RemoteOnly, "Routing: SHELL (0.1) -> REMOTE_ONLY (low confidence fallback)"},
      {routing({"SIMPLECODE"}, {}, 0.8f, false), Intent::SimpleCode, 0.5f, Route::LocalThenRemote,
       "Routing: SIMPLE_CODE (0.5) -> LOCAL_THEN_REMOTE (low confidence)"},
      {routing({"\u017fhell"}, {}, 0.8f, true), Intent::Shell, 0.9f, Route::LocalOnly,
       "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
      // Low confidence: the intent does not matter.
      {defaults, Intent::Debug, 0.75f, Route::RemoteOnly,
       "Routing: DEBUG (0.75) -> REMOTE_ONLY (low confidence fallback)"},
      {routing({"SHELL", "META"}, {"ARCHITECTURE", "EXPLORATION"}, 0.8f, false), Intent::Debug,
       0.75f, Route::LocalThenRemote,
       "Routing: DEBUG (0.75) -> LOCAL_THEN_REMOTE (low confidence)"},
      {defaults, Intent::Unknown, 0.0f, Route::RemoteOnly,
       "Routing: UNKNOWN (0) -> REMOTE_ONLY (low confidence fallback)"},
      {empty_on, Intent::Review, -1.0f, Route::RemoteOnly,
       "Routing: REVIEW (-1) -> REMOTE_ONLY (low confidence fallback)"},
      {empty_on, Intent::Shell, -0.0f, Route::RemoteOnly,
       "Routing: SHELL (-0) -> REMOTE_ONLY (low confidence fallback)"},
      {empty_on, Intent::Meta, -kInf, Route::RemoteOnly,
       "Routing: META (-inf) -> REMOTE_ONLY (low confidence fallback)"},
      {empty_off, Intent::Vision, kNaN, Route::LocalThenRemote,
       "Routing: VISION (NaN) -> LOCAL_THEN_REMOTE (low confidence)"},
      {routing({}, {}, kNaN, true), Intent::Shell, 1.0f, Route::RemoteOnly,
       "Routing: SHELL (1) -> REMOTE_ONLY (low confidence fallback)"},
      // High confidence (equality counts): the table by intent.
      {empty_on, Intent::Shell, 0.8f, Route::LocalOnly,
       "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
      {empty_on, Intent::Meta, 5.0f, Route::LocalOnly,
       "Routing: META -> LOCAL_ONLY (high confidence)"},
      {empty_on, Intent::SimpleCode, 0.9f, Route::LocalThenRemote,
       "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
      {empty_on, Intent::Debug, 0.8f, Route::LocalThenRemote,
       "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
      {empty_on, Intent::Review, kInf, Route::LocalThenRemote,
       "Routing: REVIEW -> LOCAL_THEN_REMOTE"},
      {empty_on, Intent::Vision, 1.0f, Route::LocalThenRemote,
       "Routing: VISION -> LOCAL_THEN_REMOTE"},
      {empty_on, Intent::Architecture, 0.95f, Route::RemoteOnly,
       "Routing: ARCHITECTURE -> REMOTE_ONLY"},
      {empty_on, Intent::Exploration, 0.8f, Route::RemoteOnly,
       "Routing: EXPLORATION -> REMOTE_ONLY"},
      {empty_on, Intent::Unknown, 0.9f, Route::RemoteOnly,
       "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"},
      {empty_off, Intent::Unknown, 0.9f, Route::LocalThenRemote,
       "Routing: UNKNOWN -> LOCAL_THEN_REMOTE"},
      {routing({}, {}, 0.0f, false), Intent::Unknown, 0.0f, Route::LocalThenRemote,
       "Routing: UNKNOWN -> LOCAL_THEN_REMOTE"},
      {routing({}, {}, 0.0f, true), Intent::Unknown, 0.0f, Route::RemoteOnly,
       "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"},
  };
  // The sink captures events while it is in scope; clearing it per case leaves only that case's
  // line.
  log::CaptureSink sink;
  for (const auto& c : cases) {
    sink.clear();
    // High confidence needs confidence at or above the threshold, so any NaN on either side, -inf,
    // or -0 below a positive threshold counts as low; 0 against a 0 threshold counts as high.
    EXPECT_EQ(decide_route(c.settings, verdict(c.intent, c.confidence)), c.route) << c.line;
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1u) << c.line;
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].target, "tarnwick::intent");
    // Low-confidence lines show the confidence in shortest form, such as 0.75, -0, -inf or NaN;
    // explicit and high-confidence lines omit it.
    EXPECT_EQ(events[0].message, c.line);
  }
}

TEST(DecideRoute, DecidesTheSameWithoutALogger) {
  // No sink installed: every event is disabled and nothing is formatted.
  const auto defaults = config::RoutingConfig::section_default();
  // Debug at 0.75 falls below the default threshold and goes remote by fallback. Meta at zero goes
  // local, which only the explicit list allows under these settings.
  EXPECT_EQ(decide_route(defaults, verdict(Intent::Debug, 0.75f)), Route::RemoteOnly);
  EXPECT_EQ(decide_route(defaults, verdict(Intent::Meta, 0.0f)), Route::LocalOnly);
}

}  // namespace
}  // namespace tarnwick::intent
