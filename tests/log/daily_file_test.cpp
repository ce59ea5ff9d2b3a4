/*
 * Tests DailyFile, which writes to a file named after a base path plus the UTC date, creating
 * missing folders. At the first write on a later day it moves to that day's file. Each test runs
 * in a TempDir made the working directory by ScopedCwd, so relative bases land inside it. A failed
 * open names the failing step and carries the system error. A failed move to a new day keeps the
 * old file, reports the failure on stderr and retries at the next write.
 */
#include "log/daily_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "support/log_fixtures.h"

namespace tarnwick::log {
namespace {

namespace fs = std::filesystem;
using testing::FdCapture;
using testing::read_file;
using testing::ScopedCwd;
using testing::TempDir;
using testing::utc;

TEST(DailyFile, NamesTheFileByBaseAndUtcDate) {
  const auto day = std::chrono::floor<std::chrono::days>(utc(2026, 12, 14, 23, 59, 59));
  EXPECT_EQ(DailyFile::name_for("proxy.log", day), "proxy.log.2026-12-14");
  EXPECT_EQ(DailyFile::name_for("logs/proxy.log", day), "logs/proxy.log.2026-12-14");
  // An empty base yields the date alone, with no leading dot.
  EXPECT_EQ(DailyFile::name_for("", day), "2026-12-14");
  // Month and day are zero-padded.
  EXPECT_EQ(DailyFile::name_for("x", std::chrono::floor<std::chrono::days>(utc(2027, 1, 5))),
            "x.2027-01-05");
}

TEST(DailyFile, CreatesMissingFoldersUnderTheWorkingDirectoryAndAppends) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  const TimePoint t = utc(2026, 12, 14, 8);
  {
    auto file = DailyFile::open("a/b/proxy.log", t);
    ASSERT_TRUE(file.has_value()) << file.error().to_string();
    EXPECT_EQ(file->path(), "a/b/proxy.log.2026-12-14");
    file->write("one\n", t);
  }
  {
    // Reopening the same day's file appends instead of truncating it.
    auto again = DailyFile::open("a/b/proxy.log", t + std::chrono::hours(3));
    ASSERT_TRUE(again.has_value());
    again->write("two\n", t + std::chrono::hours(3));
  }
  EXPECT_EQ(read_file(dir.path() / "a/b/proxy.log.2026-12-14"), "one\ntwo\n");

  auto bare = DailyFile::open("", t);
  ASSERT_TRUE(bare.has_value());
  bare->write("x\n", t);
  EXPECT_EQ(read_file(dir.path() / "2026-12-14"), "x\n");
}

TEST(DailyFile, ReportsWhichStepFailedWithTheSystemError) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  const TimePoint t = utc(2026, 12, 14);
  { std::ofstream("plain") << "not a folder"; }

  // A plain file where a folder is needed fails the directory step, and the error text ends in an
  // "(os error N)" suffix.
  auto below_file = DailyFile::open("plain/proxy.log", t);
  ASSERT_FALSE(below_file.has_value());
  EXPECT_EQ(below_file.error().context, "failed to create log directory");
  EXPECT_TRUE(below_file.error().error) << below_file.error().to_string();
  EXPECT_TRUE(below_file.error().to_string().starts_with("failed to create log directory: "));
  EXPECT_NE(below_file.error().to_string().find("(os error "), std::string::npos);

  // A folder already holding the dated name fails the file step with EISDIR.
  fs::create_directory("taken.2026-12-14");
  auto is_folder = DailyFile::open("taken", t);
  ASSERT_FALSE(is_folder.has_value());
  EXPECT_EQ(is_folder.error().context, "failed to create log file");
  EXPECT_EQ(is_folder.error().error.value(), EISDIR);
  EXPECT_EQ(is_folder.error().to_string(),
            "failed to create log file: Is a directory (os error 21)");
}

TEST(DailyFile, MovesToTheNewDayAtTheFirstWriteAfterUtcMidnight) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  auto file = DailyFile::open("logs/app.log", utc(2026, 12, 14, 23, 59, 59));
  ASSERT_TRUE(file.has_value());
  // Still the first day, one microsecond before midnight.
  file->write("late\n", utc(2026, 12, 14, 23, 59, 59, 999999));
  // The first write at midnight switches files.
  file->write("midnight\n", utc(2026, 12, 15, 0, 0, 0));
  file->write("morning\n", utc(2026, 12, 15, 9));
  // A clock stepping back never goes back to an older file.
  file->write("stepped back\n", utc(2026, 12, 14, 23, 59, 58));
  EXPECT_EQ(read_file("logs/app.log.2026-12-14"), "late\n");
  EXPECT_EQ(read_file("logs/app.log.2026-12-15"), "midnight\nmorning\nstepped back\n");
  EXPECT_EQ(file->path(), "logs/app.log.2026-12-15");
}

TEST(DailyFile, KeepsTheOldFileWhenTheNewDaysFileCannotBeMadeAndRetriesNextTime) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  auto file = DailyFile::open("logs/app.log", utc(2026, 12, 14, 12));
  ASSERT_TRUE(file.has_value());
  file->write("before\n", utc(2026, 12, 14, 12));
  // The open file moves away with its folder; a plain file now blocks the folder's name.
  fs::rename("logs", "old-logs");
  { std::ofstream("logs") << "blocker"; }

  FdCapture err(STDERR_FILENO);
  // The new folder cannot be made, so this line goes to the old file, which is still open at its
  // moved path.
  file->write("after midnight\n", utc(2026, 12, 15, 0, 0, 1));
  err.restore();
  EXPECT_TRUE(
      err.text().starts_with("Couldn't create writer for logs: failed to create log directory: "))
      << err.text();
  EXPECT_TRUE(err.text().ends_with(")\n")) << err.text();
  EXPECT_EQ(read_file("old-logs/app.log.2026-12-14"), "before\nafter midnight\n");

  // With the blocker removed, the next write retries the switch and succeeds, and the old file
  // gets nothing more.
  fs::remove("logs");
  file->write("retried\n", utc(2026, 12, 15, 0, 0, 2));
  EXPECT_EQ(read_file("logs/app.log.2026-12-15"), "retried\n");
  EXPECT_EQ(read_file("old-logs/app.log.2026-12-14"), "before\nafter midnight\n");
}

}  // namespace
}  // namespace tarnwick::log
