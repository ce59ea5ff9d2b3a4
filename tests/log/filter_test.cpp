#include "log/filter.h"

#include <gtest/gtest.h>

namespace tarnwick::log {
namespace {

TEST(Filter, AcceptsOrRejectsDirectiveLists) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"info", true},
      {"INFO", true},
      {"Info", true},
      {"3", true},
      {"0", true},
      {"off", true},
      {"debug,tarnwick=trace", true},
      {"tarnwick::server=debug", true},
      {"warning", true},  // a target, not a level
      {"verbose", true},
      {"tarnwick=", true},
      {"tarnwick=OFF", true},
      {",,info,,", true},
      {"tarnwick,", true},
      {"-x,:x,_x,9x", true},
      {"\xc3\xa9t\xc3\xa9", true},  // a letter of another script
      {"[span]", true},
      {"tarnwick[request{id=7}]=debug", true},
      {"[{id}]=trace", true},
      {"tarnwick[]=debug", true},
      {"tarnwick=loud", false},
      {" info", false},
      {"info, debug", false},
      {"=info", false},
      {"*", false},
      {"\xe2\x82\xac", false},  // a symbol, not a letter
      {"tarnwick=info=debug", false},
      {"tarnwick=6", false},
      {"[span", false},
      {"tarnwick[span{id=1]", false},
      {"tarnwick[span{id]", false},
      {"tarnwick[span{.id}]", false},
      {"tarnwick[span{id=}]", false},
      {"tarnwick[span{id}x]", false},
      {"tarnwick[span]x", false},
      {"info,tarnwick=bogus", false},  // one bad directive spoils the list
  };
  for (const auto& c : cases)
    EXPECT_EQ(Filter::parse(c.text).has_value(), c.valid) << '"' << c.text << '"';
}

TEST(Filter, NamesTheFirstUnreadableDirective) {
  auto filter = Filter::parse("info,tarnwick=loud,=x");
  ASSERT_FALSE(filter.has_value());
  EXPECT_EQ(filter.error().directive, "tarnwick=loud");
}

TEST(Filter, ReadsLevelNamesAndDigits) {
  struct Case {
    const char* text;
    std::optional<LevelFilter> level;
  } cases[] = {
      {"trace", LevelFilter::Trace}, {"DEBUG", LevelFilter::Debug}, {"iNfO", LevelFilter::Info},
      {"Warn", LevelFilter::Warn},   {"error", LevelFilter::Error}, {"OFF", LevelFilter::Off},
      {"0", LevelFilter::Off},       {"1", LevelFilter::Error},     {"2", LevelFilter::Warn},
      {"3", LevelFilter::Info},      {"4", LevelFilter::Debug},     {"5", LevelFilter::Trace},
      {"6", std::nullopt},           {"warning", std::nullopt},     {"", std::nullopt},
      {" info", std::nullopt},       {"03", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_level_filter(c.text), c.level) << c.text;
}

TEST(Filter, MatchesTheMostSpecificDirectiveByTargetPrefix) {
  using L = Level;
  struct Case {
    const char* text;
    Level level;
    const char* target;
    bool shown;
  } cases[] = {
      // Library events from DEBUG up, the proxy's own at every level.
      {"debug,tarnwick=trace", L::Debug, "hyper::proto", true},
      {"debug,tarnwick=trace", L::Trace, "hyper::proto", false},
      {"debug,tarnwick=trace", L::Trace, "tarnwick::server", true},
      // Only targets that begin with the directive's text.
      {"tarnwick::server=debug", L::Info, "tarnwick", false},
      {"tarnwick::server=debug", L::Debug, "tarnwick::server", true},
      {"tarnwick::server=debug", L::Trace, "tarnwick::server", false},
      {"tarnwick::server=debug", L::Error, "tarnwick::pipeline", false},
      {"tarnwick", L::Info, "tarnwick_other", true},  // a plain text prefix, not a path
      // Levels in every spelling.
      {"info", L::Info, "tarnwick", true},
      {"info", L::Debug, "tarnwick", false},
      {"INFO", L::Warn, "anything", true},
      {"3", L::Debug, "tarnwick", false},
      {"3", L::Info, "tarnwick", true},
      {"5", L::Trace, "tarnwick", true},
      {"1", L::Warn, "tarnwick", false},
      {"0", L::Error, "tarnwick", false},
      {"off", L::Error, "tarnwick", false},
      // A word that is no level is a target that none of ours begins with.
      {"warning", L::Error, "tarnwick", false},
      {"warning", L::Trace, "warning::x", true},
      // Nothing applies, nothing shown.
      {"", L::Error, "tarnwick", false},
      {"hyper=trace", L::Error, "tarnwick", false},
      // Longer targets win whatever the order; a target beats the default level.
      {"tarnwick=warn,tarnwick::server=trace", L::Info, "tarnwick::pipeline", false},
      {"tarnwick=warn,tarnwick::server=trace", L::Trace, "tarnwick::server", true},
      {"tarnwick::server=trace,tarnwick=warn", L::Trace, "tarnwick::server", true},
      {"tarnwick::server=trace,tarnwick=warn", L::Info, "tarnwick", false},
      {"trace,tarnwick=error", L::Warn, "tarnwick::llm", false},
      {"tarnwick=error,trace", L::Trace, "other", true},
      {"tarnwick=off,debug", L::Error, "tarnwick", false},
      // The later of two directives for one target counts.
      {"tarnwick=debug,tarnwick=error", L::Warn, "tarnwick", false},
      {"error,debug", L::Debug, "tarnwick", true},
      // A target with "=" and nothing after it takes every level.
      {"tarnwick=", L::Trace, "tarnwick", true},
      // Span selectors only pick events inside spans; ours never are.
      {"tarnwick[request]=trace", L::Error, "tarnwick", false},
      {"warn,tarnwick[request]=trace", L::Info, "tarnwick", false},
      {"warn,tarnwick[request]=trace", L::Warn, "tarnwick", true},
      {"tarnwick[]=debug", L::Debug, "tarnwick", true},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.text);
    ASSERT_TRUE(filter.has_value()) << c.text;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.shown)
        << '"' << c.text << "\" level " << static_cast<int>(c.level) << " target " << c.target;
  }
}

TEST(Filter, FallsBackToInfoOnlyForUnreadableText) {
  for (const char* invalid : {"tarnwick=loud", " info", "[open"}) {
    const Filter filter = Filter::parse_or_info(invalid);
    EXPECT_TRUE(filter.enabled(Level::Info, "tarnwick")) << invalid;
    EXPECT_FALSE(filter.enabled(Level::Debug, "tarnwick")) << invalid;
  }
  // Valid texts are kept, even those that show nothing of ours.
  EXPECT_FALSE(Filter::parse_or_info("").enabled(Level::Error, "tarnwick"));
  EXPECT_FALSE(Filter::parse_or_info("warning").enabled(Level::Error, "tarnwick"));
  EXPECT_TRUE(Filter::parse_or_info("trace").enabled(Level::Trace, "tarnwick"));
}

TEST(Filter, ReportsTheMostVerboseLevelAnyDirectiveAllows) {
  EXPECT_EQ(Filter::parse("")->max_level(), LevelFilter::Off);
  EXPECT_EQ(Filter::parse("warn,tarnwick=error")->max_level(), LevelFilter::Warn);
  EXPECT_EQ(Filter::parse("warn,x[span]=trace")->max_level(), LevelFilter::Trace);
  EXPECT_EQ(Filter::parse("tarnwick")->max_level(), LevelFilter::Trace);
}

}  // namespace
}  // namespace tarnwick::log
