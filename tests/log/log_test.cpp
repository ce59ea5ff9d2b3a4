/*
 * Tests the logging macros against a global sink swapped with set_sink, which returns the sink it
 * replaced so each test can restore it. ThresholdSink accepts levels from a threshold up and
 * counts how often enabled is asked. The Counted formatter counts how often an argument is
 * formatted. Together they show that a disabled statement neither formats its arguments nor keeps
 * asking the sink. The Chatty formatter logs while a message is being formatted, to check that the
 * nested event leaves both messages whole.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "log/capture.h"

namespace tarnwick::log {
namespace {

// Incremented by the Counted formatter each time it runs; tests reset it to 0 before counting.
std::atomic<int> g_formatted{0};

// Counts how often it is formatted.
struct Counted {};

// A sink that shows events from a threshold up and counts how often it is asked.
class ThresholdSink final : public Sink {
 public:
  explicit ThresholdSink(Level from) : from_(from) {}
  bool enabled(Level level, std::string_view) const override {
    // Counted on every query, including through this const method, hence the mutable atomic.
    asked_.fetch_add(1);
    return level >= from_;
  }
  void write(Level, std::string_view target, std::string_view message) override {
    lines.push_back(std::string(target) + "|" + std::string(message));
  }
  int asked() const { return asked_.load(); }
  std::vector<std::string> lines;

 private:
  Level from_;
  mutable std::atomic<int> asked_{0};
};

}  // namespace
}  // namespace tarnwick::log

template <>
struct fmt::formatter<tarnwick::log::Counted> : fmt::formatter<int> {
  auto format(tarnwick::log::Counted, fmt::format_context& ctx) const {
    // Prints the count after incrementing it, so the first formatted statement reads value 1 and
    // the second reads value 2.
    return fmt::formatter<int>::format(++tarnwick::log::g_formatted, ctx);
  }
};

namespace tarnwick::log {
namespace {

// A single call site, so all calls share whatever enabled decision the statement remembers.
void debug_statement() { TW_DEBUG("tarnwick::test", "value {}", Counted{}); }

TEST(CallSite, DisabledStatementAsksOnceAndFormatsNothing) {
  ThresholdSink warn_up(Level::Warn);
  Sink* previous = set_sink(&warn_up);
  g_formatted = 0;
  const int asked_before = warn_up.asked();
  for (int i = 0; i < 1000; ++i) debug_statement();
  EXPECT_EQ(g_formatted, 0);
  EXPECT_TRUE(warn_up.lines.empty());
  EXPECT_LE(warn_up.asked() - asked_before, 1);  // remembered after the first pass

  // A new sink refreshes what every statement remembers.
  ThresholdSink all(Level::Trace);
  set_sink(&all);
  debug_statement();
  debug_statement();
  EXPECT_EQ(g_formatted, 2);
  EXPECT_EQ(all.lines,
            (std::vector<std::string>{"tarnwick::test|value 1", "tarnwick::test|value 2"}));

  // With no sink installed the statement formats nothing, so the count stays at 2.
  set_sink(nullptr);
  debug_statement();
  EXPECT_EQ(g_formatted, 2);
  set_sink(previous);
}

TEST(CallSite, TheUncachedCallsHonourTheSink) {
  ThresholdSink warn_up(Level::Warn);
  Sink* previous = set_sink(&warn_up);
  EXPECT_FALSE(enabled(Level::Info, "lib"));
  EXPECT_TRUE(enabled(Level::Error, "lib"));
  emit(Level::Info, "lib", "hidden");
  emit(Level::Warn, "lib", "shown");
  EXPECT_EQ(warn_up.lines, std::vector<std::string>{"lib|shown"});
  set_sink(previous);
}

TEST(CaptureSink, RecordsEveryLevelAndPutsBackThePreviousSink) {
  ThresholdSink outer(Level::Error);
  Sink* previous = set_sink(&outer);
  {
    // The capture sink installs itself for this block and records the trace event that the outer
    // Error-only sink would drop; once it is destroyed, the outer sink is back in place.
    CaptureSink capture;
    TW_TRACE("tarnwick::a", "t{}", 1);
    TW_ERROR("tarnwick::b", "e{}", 2);
    ASSERT_EQ(capture.events().size(), 2u);
    EXPECT_EQ(capture.events()[0].level, Level::Trace);
    EXPECT_EQ(capture.messages("tarnwick::b"), std::vector<std::string>{"e2"});
  }
  TW_ERROR("tarnwick::b", "after");
  TW_INFO("tarnwick::b", "hidden");
  EXPECT_EQ(outer.lines, std::vector<std::string>{"tarnwick::b|after"});
  set_sink(previous);
}

// A formatter that logs while the outer message is being formatted.
struct Chatty {};

}  // namespace
}  // namespace tarnwick::log

template <>
struct fmt::formatter<tarnwick::log::Chatty> : fmt::formatter<std::string_view> {
  auto format(tarnwick::log::Chatty, fmt::format_context& ctx) const {
    TW_INFO("tarnwick::inner", "inner {}", 7);
    return fmt::formatter<std::string_view>::format("chatty", ctx);
  }
};

namespace tarnwick::log {
namespace {

TEST(CallSite, AnEventLoggedWhileFormattingKeepsBothMessagesWhole) {
  CaptureSink capture;
  // The 600-character argument makes the outer message long, and Chatty logs the inner event while
  // that message is still being formatted.
  TW_INFO("tarnwick::outer", "outer {} {} end", std::string(600, 'x'), Chatty{});
  EXPECT_EQ(capture.messages("tarnwick::inner"), std::vector<std::string>{"inner 7"});
  EXPECT_EQ(capture.messages("tarnwick::outer"),
            std::vector<std::string>{"outer " + std::string(600, 'x') + " chatty end"});
}

}  // namespace
}  // namespace tarnwick::log
