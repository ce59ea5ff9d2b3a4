/*
 * Drives init_logging, which takes the --log-level text, the configuration and a clock, installs
 * the log sink, and returns either a FatalLogError or an optional guard. In these tests the guard
 * is present when a log file is configured and absent otherwise. Each run logs through TW_INFO and
 * TW_DEBUG with standard output captured, then releases the guard and clears the sink with
 * set_sink(nullptr), so the next test starts with no sink. File names are the configured path plus
 * "." and a UTC date.
 */
#include "main/init_logging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "log/line_format.h"
#include "log/log.h"
#include "support/eventually.h"
#include "support/log_fixtures.h"

namespace tarnwick::main {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::FdCapture;
using testing::ManualClock;
using testing::read_file;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using testing::utc;

// Floors now to whole days and formats the date as append_utc_date does for file names, e.g.
// "2026-12-14".
std::string today_utc() {
  fmt::memory_buffer date;
  log::append_utc_date(date,
                       std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
  return fmt::to_string(date);
}

// Runs init_logging with standard output captured, logs the proxy's two start-up lines and one
// debug line, then releases the file writer and puts the old sink back.
struct LoggedRun {
  std::expected<std::optional<log::LogGuard>, FatalLogError> result;
  std::string console;
};

// The steps run in a fixed order: log, release the guard, clear the sink, restore standard output,
// read the captured text. The console text is read only after everything has been written.
LoggedRun run(std::optional<std::string_view> option, const config::Config& config,
              log::Clock clock = log::system_clock()) {
  FdCapture out(STDOUT_FILENO);
  LoggedRun r{init_logging(option, config, clock), {}};
  // Two info lines and one debug line give 2 console lines at info and 3 at debug, which the level
  // test counts.
  TW_INFO("tarnwick", "Starting TARNWICK v0.1.0");
  TW_INFO("tarnwick", "Configuration loaded from: {}", "\"tarnwick.yaml\"");
  TW_DEBUG("tarnwick::intent", "routing decided");
  // The guard is released only when init succeeded and returned one.
  if (r.result && *r.result) (*r.result)->release();
  log::set_sink(nullptr);
  out.restore();
  r.console = out.text();
  return r;
}

// The regex captures both console timestamps. The file lines must repeat those timestamps, with
// two spaces before INFO and no ThreadId part. The debug line appears in neither output at this
// configuration's level. init_logging creates the "logs" folder.
TEST(InitLogging, WritesTheConsoleAndTheDailyFileInItsNewFolder) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ScopedEnv no_colour("NO_COLOR", "1");
  config::Config config;
  config.logging.file = "logs/proxy.log";
  LoggedRun r = run(std::nullopt, config);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().message;
  ASSERT_TRUE(r.result->has_value());

  const std::regex console(
      R"((\S+Z)  INFO ThreadId\(01\) tarnwick: Starting TARNWICK v0\.1\.0
(\S+Z)  INFO ThreadId\(01\) tarnwick: Configuration loaded from: "tarnwick\.yaml"
)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.console, m, console)) << r.console;
  const std::string file = read_file(fs::path("logs") / ("proxy.log." + today_utc()));
  EXPECT_EQ(file, m[1].str() + "  INFO tarnwick: Starting TARNWICK v0.1.0\n" + m[2].str() +
                      "  INFO tarnwick: Configuration loaded from: \"tarnwick.yaml\"\n");
}

// When an option is given it replaces config.logging.level, even if it is empty. A directive with
// a target covers only targets starting with it, so "tarnwick::server=debug" leaves the start-up
// target "tarnwick" hidden.
TEST(InitLogging, TakesTheOptionEvenEmptyOverTheConfiguredLevel) {
  config::Config config;
  config.logging.level = "debug";
  struct Case {
    std::optional<std::string_view> option;
    const char* level;
    int lines;
  } cases[] = {
      {std::nullopt, "debug", 3},
      {std::nullopt, "info", 2},
      {"warn", "debug", 0},
      {"", "trace", 0},                       // the empty text shows nothing
      {"tarnwick=loud", "trace", 2},          // unreadable: info
      {"warning", "trace", 0},                // a target none of ours begins with
      {"tarnwick::server=debug", "info", 0},  // not the start-up target
      {"debug,tarnwick=trace", "off", 3},
  };
  for (const auto& c : cases) {
    config.logging.level = c.level;
    LoggedRun r = run(c.option, config);
    ASSERT_TRUE(r.result.has_value());
    // With no file configured, the success value holds no guard.
    EXPECT_FALSE(r.result->has_value());  // no file, no handle
    EXPECT_EQ(std::count(r.console.begin(), r.console.end(), '\n'), c.lines)
        << (c.option ? *c.option : "(none)") << " / " << c.level << "\n"
        << r.console;
  }
}

// NO_COLOR is read at each init. "1" turns colour off on both the console and the file, while an
// empty or unset NO_COLOR leaves colour on.
TEST(InitLogging, ReadsNoColorForEachOutput) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  config::Config config;
  config.logging.file = "app.log";
  struct Case {
    const char* value;
    bool colour;
  } cases[] = {{"1", false}, {"", true}, {nullptr, true}};
  for (const auto& c : cases) {
    ScopedEnv env("NO_COLOR", c.value);
    // Removing the previous case's file means each case reads only its own lines.
    fs::remove("app.log." + today_utc());
    LoggedRun r = run(std::nullopt, config);
    ASSERT_TRUE(r.result.has_value());
    const std::string file = read_file("app.log." + today_utc());
    EXPECT_EQ(r.console.find('\x1b') != std::string::npos, c.colour) << r.console;
    EXPECT_EQ(file.find('\x1b') != std::string::npos, c.colour) << file;
    EXPECT_FALSE(file.empty());
  }
}

// Two separate inits, at 09:00 and 17:00 on one UTC day, write the same file. The second appends,
// so the file ends with 4 lines and the first run's lines come first.
TEST(InitLogging, AppendsToTheSameDaysFileAcrossInstalls) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ScopedEnv no_colour("NO_COLOR", "1");
  config::Config config;
  config.logging.file = "proxy.log";
  const ManualClock clock(utc(2026, 12, 14, 9));
  ASSERT_TRUE(run(std::nullopt, config, clock.clock()).result.has_value());
  clock.set(utc(2026, 12, 14, 17));
  ASSERT_TRUE(run(std::nullopt, config, clock.clock()).result.has_value());
  const std::string file = read_file("proxy.log.2026-12-14");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 4) << file;
  EXPECT_TRUE(file.starts_with("2026-12-14T09:00:00.000000Z  INFO tarnwick: Starting")) << file;
  EXPECT_NE(file.find("2026-12-14T17:00:00.000000Z  INFO tarnwick: Starting"), std::string::npos);
}

// Each line is filed under the UTC date of its own timestamp. The second line's time is one
// microsecond past midnight, so it lands in the next day's file.
TEST(InitLogging, StartedJustBeforeMidnightMovesToTheNextDaysFile) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ScopedEnv no_colour("NO_COLOR", "1");
  config::Config config;
  config.logging.file = "proxy.log";
  const ManualClock clock(utc(2026, 12, 14, 23, 59, 59));
  FdCapture out(STDOUT_FILENO);
  auto guard = init_logging("info", config, clock.clock());
  ASSERT_TRUE(guard.has_value() && guard->has_value());
  TW_INFO("tarnwick", "before midnight");
  // Waiting until the first line is on disk means the clock change cannot overtake that write.
  ASSERT_TRUE(eventually([] { return !read_file("proxy.log.2026-12-14").empty(); }));
  clock.set(utc(2026, 12, 15, 0, 0, 0, 1));
  TW_INFO("tarnwick", "after midnight");
  (*guard)->release();
  log::set_sink(nullptr);
  out.restore();
  EXPECT_EQ(read_file("proxy.log.2026-12-14"),
            "2026-12-14T23:59:59.000000Z  INFO tarnwick: before midnight\n");
  EXPECT_EQ(read_file("proxy.log.2026-12-15"),
            "2026-12-15T00:00:00.000001Z  INFO tarnwick: after midnight\n");
}

// A plain file named "plain" sits where the log folder has to be created. The error comes back as
// a value of kind FileAppender, and the log calls in run reach no console.
TEST(InitLogging, ReportsAnUnusableLogPathAsAFatalValue) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  { std::ofstream("plain") << "x"; }
  config::Config config;
  config.logging.file = "plain/proxy.log";
  LoggedRun r = run(std::nullopt, config);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().kind, FatalLogError::Kind::FileAppender);
  EXPECT_TRUE(r.result.error().message.starts_with(
      "initializing rolling file appender failed: failed to create log directory: "))
      << r.result.error().message;
  EXPECT_TRUE(r.console.empty());
}

}  // namespace
}  // namespace tarnwick::main

namespace tarnwick::main {
namespace {

// Standard output is pointed at a pipe whose read end is closed, so console writes fail. The line
// must still reach the file.
TEST(InitLogging, AClosedStandardOutputCostsOnlyTheConsoleLine) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ScopedEnv no_colour("NO_COLOR", "1");
  config::Config config;
  config.logging.file = "proxy.log";
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::close(pipe_ends[0]);  // nobody will ever read: writes fail with a broken pipe
  // Keeps a copy of standard output so it can be restored afterwards.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipe_ends[1], STDOUT_FILENO);
  auto guard = init_logging(std::nullopt, config);
  ASSERT_TRUE(guard.has_value() && guard->has_value());
  TW_INFO("tarnwick", "still running");
  (*guard)->release();
  log::set_sink(nullptr);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(pipe_ends[1]);
  const std::string file = read_file("proxy.log." + today_utc());
  EXPECT_TRUE(file.ends_with("  INFO tarnwick: still running\n")) << file;
}

}  // namespace
}  // namespace tarnwick::main
