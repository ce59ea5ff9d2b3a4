/*
 * Tests LineQueue, a queue bounded in lines and optionally in bytes that hands out lines in order,
 * followed by a stop marker. It also tests FileWriter, which drains such a queue on its own thread
 * into a DailyFile. try_write never waits: when the queue is full it drops the line and counts it
 * in dropped. stop gives up on queueing its marker after about a tenth of a second and waits about
 * a second for the thread; after that try_write refuses lines. GateClock lets tests fill the queue
 * while nothing drains it, and LogGuard stops the writer at the end of its scope, even after a
 * move.
 */
#include "log/file_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "log/line_queue.h"
#include "support/eventually.h"
#include "support/log_fixtures.h"

namespace tarnwick::log {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FdCapture;
using testing::read_file;
using testing::ScopedCwd;
using testing::TempDir;
using testing::utc;

// A clock that holds the writer thread inside its first call until the test lets it go, so the
// test can fill the queue while nothing drains it.
class GateClock {
 public:
  // Every returned clock shares one state. Only the first call on any copy blocks, first
  // signalling entered and then waiting for open. Every call returns the same fixed noon.
  Clock clock() {
    return [state = state_] {
      std::unique_lock lock(state->mutex);
      // Waiting releases the mutex, so open can take it and set the flag.
      if (state->callers++ == 0) {
        state->entered.notify_all();
        state->opened.wait(lock, [&] { return state->open; });
      }
      return utc(2026, 12, 14, 12);
    };
  }
  bool wait_entered(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(state_->mutex);
    // Returns false if the writer thread has not called the clock within the limit.
    return state_->entered.wait_for(lock, limit, [&] { return state_->callers > 0; });
  }
  void open() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->opened.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable entered, opened;
    int callers = 0;
    bool open = false;
  };
  // Shared so the lambda given to the writer keeps the state alive even after this GateClock is
  // gone.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A clock that never blocks, for tests that need only a fixed day.
const Clock noon = [] { return utc(2026, 12, 14, 12); };

// Opens the daily file at the fixed noon and starts a writer with the given capacity and clock.
// Failures are recorded as test failures.
std::shared_ptr<FileWriter> start_writer(const char* base, std::size_t capacity, Clock clock) {
  auto file = DailyFile::open(base, utc(2026, 12, 14, 12));
  EXPECT_TRUE(file.has_value());
  auto writer = FileWriter::start(std::move(*file), {.capacity = capacity, .clock = clock});
  EXPECT_TRUE(writer.has_value());
  return *writer;
}

TEST(LineQueue, RefusesLinesWhenFullAndTakesThemInOrder) {
  LineQueue queue(3);
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(queue.try_push("a"));
  EXPECT_TRUE(queue.try_push("b"));
  EXPECT_TRUE(queue.try_push("c"));
  EXPECT_FALSE(queue.try_push("d"));
  // The stop marker takes a slot like a line, so it is refused while the queue is full.
  EXPECT_FALSE(queue.try_push_stop());
  std::string out;
  EXPECT_EQ(queue.take(out), LineQueue::Taken::Line);
  EXPECT_TRUE(queue.try_push_stop());  // room again, and it goes behind "c"
  EXPECT_EQ(queue.take(out), LineQueue::Taken::Line);
  EXPECT_EQ(queue.take(out), LineQueue::Taken::Line);
  EXPECT_EQ(queue.take(out), LineQueue::Taken::Stop);
  EXPECT_EQ(queue.take(out), LineQueue::Taken::Nothing);
  // take appends each line to out instead of replacing it.
  EXPECT_EQ(out, "abc");
  // Wrapping around the slots many times keeps order.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(queue.try_push(std::to_string(i)));
    ASSERT_TRUE(queue.try_push("-"));
    std::string two;
    ASSERT_EQ(queue.take(two), LineQueue::Taken::Line);
    ASSERT_EQ(queue.take(two), LineQueue::Taken::Line);
    EXPECT_EQ(two, std::to_string(i) + "-");
  }
}

// Slots are made block by block as the queue first reaches them: a bound that is not a whole
// number of blocks, filled to the last slot, refused beyond it and drained in order over laps.
// Few long lines fill the queue as many short ones do; what is taken makes room again.
TEST(LineQueue, RefusesLinesBeyondItsByteBound) {
  // The bounds are 100 lines and 1000 bytes. Three 300-byte lines use 900 bytes, so a fourth line
  // would make 1200 and is refused, and so is a lone 1001-byte line. Another 100 bytes reach
  // exactly 1000 and leave no room for even one byte.
  LineQueue queue(100, 1000);
  const std::string line(300, 'x');
  EXPECT_TRUE(queue.try_push(line));
  EXPECT_TRUE(queue.try_push(line));
  EXPECT_TRUE(queue.try_push(line));
  EXPECT_FALSE(queue.try_push(line));
  EXPECT_FALSE(queue.try_push(std::string(1001, 'y')));
  EXPECT_TRUE(queue.try_push(std::string(100, 'z')));  // exactly the bound
  EXPECT_FALSE(queue.try_push("a"));
  std::string out;
  EXPECT_EQ(queue.take(out), LineQueue::Taken::Line);
  // Taking one line frees 300 bytes, leaving 700 in use, so one more 300-byte line fits and the
  // next does not.
  EXPECT_TRUE(queue.try_push(line));
  EXPECT_FALSE(queue.try_push(line));
}

TEST(LineQueue, KeepsItsBoundAndOrderAcrossLazilyMadeBlocks) {
  constexpr std::size_t kCapacity = 2500;
  LineQueue queue(kCapacity);
  // Three laps fill and drain the queue, so later laps run over slots the first lap already
  // reached.
  for (int lap = 0; lap < 3; ++lap) {
    for (std::size_t i = 0; i < kCapacity; ++i)
      ASSERT_TRUE(queue.try_push(std::to_string(i) + "\n")) << lap << " " << i;
    EXPECT_FALSE(queue.try_push("over\n"));
    std::string out;
    std::string expected;
    for (std::size_t i = 0; i < kCapacity; ++i) {
      ASSERT_EQ(queue.take(out), LineQueue::Taken::Line) << lap << " " << i;
      expected += std::to_string(i) + "\n";
    }
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.take(out), LineQueue::Taken::Nothing);
    EXPECT_EQ(out, expected);
  }
}

TEST(FileWriter, WritesEveryThreadsLinesInTheirOrder) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  auto writer = start_writer("app.log", kFileQueueLines, noon);
  // Each thread's lines must appear in the order it wrote them, though lines from different
  // threads may interleave.
  constexpr int kThreads = 4, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) writer->try_write(fmt::format("{} {}\n", t, i));
    });
  for (auto& thread : threads) thread.join();
  writer->stop();
  // With kFileQueueLines slots and a clock that never blocks, none of the 8000 lines may be
  // dropped.
  EXPECT_EQ(writer->dropped(), 0u);

  std::istringstream lines(read_file("app.log.2026-12-14"));
  std::vector<int> next(kThreads, 0);
  int t = 0, i = 0, count = 0;
  // Each line is "thread index", and next holds the index that thread's next line must carry.
  while (lines >> t >> i) {
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(FileWriter, DropsNewLinesWhenTheQueueIsFullWithoutWaiting) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  GateClock gate;
  constexpr std::size_t kCapacity = 8;
  auto writer = start_writer("app.log", kCapacity, gate.clock());
  ASSERT_TRUE(writer->try_write("first\n"));
  ASSERT_TRUE(gate.wait_entered());  // the writer holds "first" and is stuck

  const auto began = std::chrono::steady_clock::now();
  int accepted = 0;
  for (int i = 0; i < 1000; ++i)
    if (writer->try_write(fmt::format("line {}\n", i))) ++accepted;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  // The writer took "first" out before blocking, so all 8 slots are free: 8 of the 1000 lines fit
  // and 992 are dropped.
  EXPECT_EQ(accepted, static_cast<int>(kCapacity));
  EXPECT_EQ(writer->dropped(), 1000u - kCapacity);

  gate.open();
  writer->stop();
  std::string expected = "first\n";
  for (std::size_t i = 0; i < kCapacity; ++i) expected += fmt::format("line {}\n", i);
  EXPECT_EQ(read_file("app.log.2026-12-14"), expected);
  // After stop, try_write refuses the line instead of queueing it.
  EXPECT_FALSE(writer->try_write("after stop\n"));
}

TEST(FileWriter, StopGivesUpAfterATenthOfASecondWhenTheQueueStaysFull) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  GateClock gate;
  auto writer = start_writer("app.log", 4, gate.clock());
  ASSERT_TRUE(writer->try_write("first\n"));
  ASSERT_TRUE(gate.wait_entered());
  // Fills all four slots; the loop ends at the first refused line.
  while (writer->try_write("filler\n")) {
  }

  FdCapture out(STDOUT_FILENO);
  const auto began = std::chrono::steady_clock::now();
  writer->stop();
  const auto took = std::chrono::steady_clock::now() - began;
  out.restore();
  // The stop marker finds no room, so stop waits about 100 ms, prints the failure to stdout and
  // returns while the writer keeps running.
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 900ms);
  EXPECT_TRUE(out.text().starts_with("Failed to send shutdown signal to logging worker. Error: "))
      << out.text();

  // The writer, left running, still writes what it holds once it can.
  gate.open();
  EXPECT_TRUE(eventually(
      [] { return read_file("app.log.2026-12-14") == "first\nfiller\nfiller\nfiller\nfiller\n"; }));
}

TEST(FileWriter, StopWaitsAtMostOneSecondForAStuckWriter) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  GateClock gate;
  auto writer = start_writer("app.log", 16, gate.clock());
  ASSERT_TRUE(writer->try_write("first\n"));
  ASSERT_TRUE(gate.wait_entered());
  // The queue has room, so the stop marker is accepted, but the writer stays stuck in the clock.
  ASSERT_TRUE(writer->try_write("queued\n"));

  const auto began = std::chrono::steady_clock::now();
  writer->stop();
  const auto took = std::chrono::steady_clock::now() - began;
  // stop waits about one second for the writer thread, then returns while it is still blocked.
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 2500ms);
  // Lines are refused once stop has returned, even with the thread still alive.
  EXPECT_FALSE(writer->try_write("after stop\n"));

  gate.open();
  EXPECT_TRUE(eventually([] { return read_file("app.log.2026-12-14") == "first\nqueued\n"; }));
}

TEST(LogGuard, ReleaseWritesWhatIsQueuedBeforeReturning) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  auto writer = start_writer("app.log", kFileQueueLines, noon);
  {
    // The guard is moved before the scope ends, and the release must still happen, writing all 500
    // queued lines first.
    LogGuard guard(writer);
    for (int i = 0; i < 500; ++i) writer->try_write("x\n");
    LogGuard moved = std::move(guard);
  }
  // 500 lines of two bytes each.
  EXPECT_EQ(read_file("app.log.2026-12-14").size(), 1000u);
  EXPECT_FALSE(writer->try_write("late\n"));
}

}  // namespace
}  // namespace tarnwick::log
