/*
 * Checks the single-line text format shared by console and file output: timestamp, level
 * right-aligned in five columns, an optional thread number, the target, and the escaped message,
 * with optional colour codes around the first three. The line and escaped helpers wrap format_line
 * and append_escaped. Each helper writes into a fresh fmt memory buffer and returns it as a
 * string. Further tests check the parts on their own: the UTC time text, the escaping of terminal
 * controls and malformed UTF-8, the NO_COLOR check, and per-thread numbering.
 */
#include "log/line_format.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "support/log_fixtures.h"

namespace tarnwick::log {
namespace {

using testing::ScopedEnv;
using testing::utc;

// Formats one whole line, trailing newline included, so each expectation compares the complete
// output.
std::string line(const LineStyle& style, TimePoint time, Level level, std::string_view target,
                 std::string_view message) {
  fmt::memory_buffer out;
  format_line(out, style, time, level, target, message);
  return fmt::to_string(out);
}

std::string escaped(std::string_view message) {
  fmt::memory_buffer out;
  append_escaped(out, message);
  return fmt::to_string(out);
}

TEST(LineFormat, LaysOutConsoleAndFileLinesWithoutColour) {
  const TimePoint t = utc(2026, 12, 14, 10, 24, 36, 123456);
  // ThreadId(01) appears because this test runs on the main thread, which is numbered 1; INFO is
  // padded to five columns, hence two spaces after the timestamp.
  EXPECT_EQ(line({.colour = false, .thread_number = true}, t, Level::Info, "tarnwick",
                 "Starting TARNWICK v0.1.0"),
            "2026-12-14T10:24:36.123456Z  INFO ThreadId(01) tarnwick: Starting TARNWICK v0.1.0\n");
  EXPECT_EQ(line({.colour = false, .thread_number = false}, t, Level::Info, "tarnwick",
                 "Starting TARNWICK v0.1.0"),
            "2026-12-14T10:24:36.123456Z  INFO tarnwick: Starting TARNWICK v0.1.0\n");
}

TEST(LineFormat, RightAlignsEveryLevelInFiveColumns) {
  const TimePoint t = utc(2026, 1, 2, 3, 4, 5, 6);
  struct Case {
    Level level;
    const char* text;
  } cases[] = {{Level::Trace, "TRACE"},
               {Level::Debug, "DEBUG"},
               {Level::Info, " INFO"},
               {Level::Warn, " WARN"},
               {Level::Error, "ERROR"}};
  // A default LineStyle writes neither colour nor a thread number, so only the padded level
  // differs between cases.
  for (const auto& c : cases)
    EXPECT_EQ(line({}, t, c.level, "tarnwick::pipeline", "m"),
              std::string("2026-01-02T03:04:05.000006Z ") + c.text + " tarnwick::pipeline: m\n");
}

TEST(LineFormat, ColoursTimeLevelAndTargetWithTheListedCodes) {
  const TimePoint t = utc(2026, 12, 14, 10, 24, 36, 123456);
  // With colour, the timestamp, level and target each get their own opening code and a reset, and
  // the colon after the target is wrapped on its own; the thread number and message stay plain.
  EXPECT_EQ(line({.colour = true, .thread_number = true}, t, Level::Info, "tarnwick", "hi"),
            "\x1b[2m2026-12-14T10:24:36.123456Z\x1b[0m \x1b[32m INFO\x1b[0m ThreadId(01) "
            "\x1b[2mtarnwick\x1b[0m\x1b[2m:\x1b[0m hi\n");
  EXPECT_EQ(line({.colour = true, .thread_number = false}, t, Level::Warn, "tarnwick::pipeline",
                 "fallback"),
            "\x1b[2m2026-12-14T10:24:36.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[2mtarnwick::pipeline\x1b[0m\x1b[2m:\x1b[0m fallback\n");
  struct Case {
    Level level;
    const char* coloured;
  } cases[] = {{Level::Trace, "\x1b[35mTRACE\x1b[0m "},
               {Level::Debug, "\x1b[34mDEBUG\x1b[0m "},
               {Level::Info, "\x1b[32m INFO\x1b[0m "},
               {Level::Warn, "\x1b[33m WARN\x1b[0m "},
               {Level::Error, "\x1b[31mERROR\x1b[0m "}};
  for (const auto& c : cases)
    EXPECT_NE(line({.colour = true}, t, c.level, "t", "m").find(c.coloured), std::string::npos)
        << c.coloured;
}

// Times before 1970 still count forward from midnight: one microsecond before the epoch gives
// 23:59:59.999999 of the day before. The 999 extra nanoseconds on 42 µs are dropped, not rounded,
// which gives .000042.
TEST(LineFormat, WritesUtcTimeWithZeroPaddedFieldsAndTruncatedMicroseconds) {
  struct Case {
    TimePoint time;
    const char* text;
  } cases[] = {
      {utc(1970, 1, 1), "1970-01-01T00:00:00.000000Z"},
      {utc(1970, 1, 1) - std::chrono::microseconds(1), "1969-12-31T23:59:59.999999Z"},
      {utc(2026, 12, 14, 10, 24, 59, 999999), "2026-12-14T10:24:59.999999Z"},
      {utc(2026, 12, 14, 10, 25), "2026-12-14T10:25:00.000000Z"},
      {utc(2024, 2, 29, 23, 59, 59, 999999), "2024-02-29T23:59:59.999999Z"},
      {utc(2026, 12, 14, 9, 5, 7, 42) + std::chrono::nanoseconds(999),
       "2026-12-14T09:05:07.000042Z"},
      {utc(2100, 3, 1, 0, 0, 0, 100000), "2100-03-01T00:00:00.100000Z"},
  };
  for (const auto& c : cases) {
    fmt::memory_buffer out;
    append_utc_time(out, c.time);
    EXPECT_EQ(fmt::to_string(out), c.text);
  }
}

TEST(LineFormat, EscapesTerminalControlsAndNothingElse) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "plain text"},
      {"model \x1b[31mred", "model \\x1b[31mred"},
      {"\x07\x08\x0c\x7f", "\\x07\\x08\\x0c\\x7f"},
      {"tab\tfeed\nreturn\r\x01\x1f", "tab\tfeed\nreturn\r\x01\x1f"},
      {"\xc2\x80 \xc2\x9b \xc2\x9f", "\\u{80} \\u{9b} \\u{9f}"},
      {"\xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Bytes that are no UTF-8 cannot pass as C1 controls to an 8-bit terminal.
      {"a\x9b"
       "31mb",
       "a\xef\xbf\xbd"
       "31mb"},
      {"\xff", "\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd"},
      {"\xc2x", "\xef\xbf\xbdx"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      {"", ""},
      // Long runs are scanned a word at a time; what needs escaping is found at any offset.
      {"0123456789abc\x1b"
       "def\tghi\xc2\x85jklmnopqrstuv\x7f",
       "0123456789abc\\x1bdef\tghi\\u{85}jklmnopqrstuv\\x7f"},
      {"abcdefg\xc3\xa9hijklmnopqrst\nuvwxyz0\x07", "abcdefg\xc3\xa9hijklmnopqrst\nuvwxyz0\\x07"},
  };
  // Tab, newline, return, 0x01 and 0x1f pass through, while escape, bell, backspace, form feed and
  // DEL become \xNN. Each malformed UTF-8 sequence, including one cut short at the end, becomes
  // the same three-byte sequence, once per bad byte in the three-byte surrogate case.
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
  // Moves one escape byte through every offset of a 24-byte run of letters, so a control is found
  // at the start, middle or end of any scanned word.
  for (std::size_t at = 0; at < 24; ++at) {
    std::string in(24, 'a'), out(24, 'a');
    in[at] = '\x1b';
    out.replace(at, 1, "\\x1b");
    EXPECT_EQ(escaped(in), out) << at;
  }
  // The message in a whole line is escaped, the rest of the line is not touched.
  EXPECT_EQ(line({}, utc(2026, 1, 1), Level::Info, "tarnwick::server", "model=\x1b[31m"),
            "2026-01-01T00:00:00.000000Z  INFO tarnwick::server: model=\\x1b[31m\n");
}

TEST(LineFormat, ColourIsOnUnlessNoColorHoldsNonEmptyText) {
  struct Case {
    const char* value;
    bool colour;
  } cases[] = {{nullptr, true}, {"", true},   {"\xff", true},
               {"1", false},    {"0", false}, {"yes please", false}};
  // An unset or empty NO_COLOR keeps colour on, and any other text, even 0, turns it off; a value
  // that is not valid UTF-8, such as the lone 0xff byte, counts as no text.
  for (const auto& c : cases) {
    ScopedEnv env("NO_COLOR", c.value);
    EXPECT_EQ(colour_from_environment(), c.colour) << (c.value ? c.value : "(unset)");
  }
}

TEST(LineFormat, NumbersThreadsInTheOrderTheyFirstAskMainThreadFirst) {
  EXPECT_EQ(current_thread_number(), 1u);  // tests run on the main thread
  unsigned first = 0, second = 0, first_again = 0;
  // Thread a asks twice: the first call assigns a number, and the second must return that same
  // number.
  std::thread a([&] {
    first = current_thread_number();
    first_again = current_thread_number();
  });
  a.join();
  // b starts only after a has joined, so it is the next thread to ask and gets first + 1.
  std::thread b([&] { second = current_thread_number(); });
  b.join();
  EXPECT_GT(first, 1u);
  EXPECT_EQ(first_again, first);
  EXPECT_EQ(second, first + 1);

  const TimePoint t = utc(2026, 1, 1);
  std::string from_thread;
  // c is the third new thread to ask, so its line should carry second + 1, zero-padded to at least
  // two digits.
  std::thread c([&] { from_thread = line({.thread_number = true}, t, Level::Info, "x", "m"); });
  c.join();
  EXPECT_EQ(from_thread,
            fmt::format("2026-01-01T00:00:00.000000Z  INFO ThreadId({:02}) x: m\n", second + 1));
}

}  // namespace
}  // namespace tarnwick::log
