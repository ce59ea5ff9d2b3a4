/*
 * Tests Logger as the installed sink: it filters each event, then writes one formatted line to a
 * console descriptor and, when one is given, to a daily file through a FileWriter. The first test
 * checks that lines from several threads arrive whole, in order within each thread, with a
 * distinct thread number per thread. The second checks that the file gets the same line with no
 * thread number and with its own colour setting.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/log_fixtures.h"

namespace tarnwick::log {
namespace {

using testing::read_file;
using testing::ScopedCwd;
using testing::TempDir;
using testing::utc;

// Splits on newlines; the final newline adds no empty entry at the end.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Logger, KeepsConsoleLinesOfManyThreadsWholeAndNumbered) {
  TempDir dir;
  const auto path = dir.path() / "console";
  // Console output goes to a regular file so it can be read back after the threads finish.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  Logger logger({.filter = *Filter::parse("info"),
                 .console = ConsoleOutput{.fd = fd, .colour = false},
                 .file = std::nullopt,
                 .clock = system_clock()});
  Sink* previous = set_sink(&logger);
  constexpr int kThreads = 4, kLines = 300;
  const std::string payload(5000, 'p');  // longer than a pipe's atomic write
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) TW_INFO("tarnwick::server", "t{} i{} {}", t, i, payload);
    });
  for (auto& thread : threads) thread.join();
  set_sink(previous);
  ::close(fd);

  // p{5000} matches only an unbroken payload, so a line mixed with another thread's bytes fails
  // here; the two spaces come from right-aligning INFO.
  const std::regex shape(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ThreadId\((\d\d+)\) tarnwick::server: t(\d) i(\d+) p{5000})");
  std::map<int, std::string> thread_of;  // writer index -> its ThreadId number
  std::vector<int> next(kThreads, 0);
  const auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 120);
    const int t = std::stoi(m[2]);
    // Each writer's lines must appear in the order it logged them, i0 through i299.
    EXPECT_EQ(std::stoi(m[3]), next[t]++);
    auto [it, fresh] = thread_of.emplace(t, m[1]);
    EXPECT_EQ(it->second, m[1]);
    // The writers are spawned threads, so none may carry the main thread's number 01.
    EXPECT_NE(m[1], "01");
  }
  std::set<std::string> numbers;
  for (const auto& [t, number] : thread_of) numbers.insert(number);
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kThreads));
}

TEST(Logger, GivesTheFileTheSameLineWithoutThreadAndWithItsOwnColour) {
  TempDir dir;
  // DailyFile opens proxy.log relative to the working directory, so the file lands in the scratch
  // folder, named with the clock's date as proxy.log.2026-12-14.
  ScopedCwd cwd(dir.path());
  const Clock fixed = [] { return utc(2026, 12, 14, 10, 24, 36, 123456); };
  auto file = DailyFile::open("proxy.log", fixed());
  ASSERT_TRUE(file.has_value());
  auto writer = FileWriter::start(std::move(*file), {.clock = fixed});
  ASSERT_TRUE(writer.has_value());
  const int fd = ::open("console", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  {
    // tarnwick=debug shows the DEBUG event and hides the TRACE one; it also hides the hyper event
    // even at ERROR, since no directive covers hyper.
    Logger logger({.filter = *Filter::parse("tarnwick=debug"),
                   .console = ConsoleOutput{.fd = fd, .colour = true},
                   .file = FileOutput{.writer = *writer, .colour = false},
                   .clock = fixed});
    Sink* previous = set_sink(&logger);
    TW_DEBUG("tarnwick::intent", "route {}", "remote_only");
    TW_TRACE("tarnwick::intent", "hidden");
    TW_ERROR("hyper", "hidden");
    // The previous sink goes back, and the writer is stopped inside this block, before both files
    // are read below.
    set_sink(previous);
    (*writer)->stop();
  }
  ::close(fd);
  EXPECT_EQ(read_file("console"),
            "\x1b[2m2026-12-14T10:24:36.123456Z\x1b[0m \x1b[34mDEBUG\x1b[0m ThreadId(01) "
            "\x1b[2mtarnwick::intent\x1b[0m\x1b[2m:\x1b[0m route remote_only\n");
  EXPECT_EQ(read_file("proxy.log.2026-12-14"),
            "2026-12-14T10:24:36.123456Z DEBUG tarnwick::intent: route remote_only\n");
}

}  // namespace
}  // namespace tarnwick::log
