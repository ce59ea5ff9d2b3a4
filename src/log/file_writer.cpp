#include "log/file_writer.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "log/line_queue.h"

namespace tarnwick::log {

namespace {
// Lines are gathered into one write of up to this many bytes.
constexpr std::size_t kBatchBytes = 256 * 1024;
constexpr auto kStopRequestWait = std::chrono::milliseconds(100);
constexpr auto kDrainWait = std::chrono::seconds(1);
constexpr auto kLinger = std::chrono::milliseconds(1);
}  // namespace

struct FileWriter::State {
  State(DailyFile f, Options options)
      : queue(options.capacity, options.max_bytes),
        file(std::move(f)),
        clock(std::move(options.clock)) {}

  // Logging threads wake the writer only when it has said it is going to sleep. The queue's
  // publishing store, this load, the writer's store of `idle` and its final look at the queue are
  // all sequentially consistent, so either the writer sees the line or the producer sees `idle`.
  void wake() noexcept {
    if (idle.load(std::memory_order_seq_cst) && idle.exchange(false, std::memory_order_seq_cst))
      idle.notify_one();
  }

  void run() noexcept {
    std::string batch;
    batch.reserve(kBatchBytes);
    bool lingered = false;
    for (;;) {
      bool stop = false;
      LineQueue::Taken taken = LineQueue::Taken::Nothing;
      while (batch.size() < kBatchBytes) {
        taken = queue.take(batch);
        if (taken != LineQueue::Taken::Line) break;
      }
      stop = taken == LineQueue::Taken::Stop;
      const bool wrote = !batch.empty();
      if (wrote) {
        file.write(batch, clock());
        batch.clear();
      }
      if (stop) break;
      if (taken == LineQueue::Taken::Line) continue;  // the batch filled up; more may wait

      // Lingering a moment before announcing sleep lets a steady stream gather into batches and
      // spares its producers a wake-up call per line.
      if (wrote || !lingered) {
        lingered = true;
        std::this_thread::sleep_for(kLinger);
        continue;
      }
      lingered = false;
      idle.store(true, std::memory_order_seq_cst);
      if (!queue.empty()) {
        idle.store(false, std::memory_order_relaxed);
        continue;
      }
      idle.wait(true, std::memory_order_seq_cst);
    }
    std::lock_guard lock(done_mutex);
    done = true;
    done_signal.notify_all();
  }

  LineQueue queue;
  DailyFile file;  // writer thread only
  const Clock clock;
  std::atomic<bool> idle{false};
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> dropped{0};

  std::mutex done_mutex;
  std::condition_variable done_signal;
  bool done = false;  // guarded by done_mutex
};

std::expected<std::shared_ptr<FileWriter>, std::error_code> FileWriter::start(DailyFile file,
                                                                              Options options) {
  auto state = std::make_shared<State>(std::move(file), std::move(options));
  std::thread thread;
  try {
    thread = std::thread([state] { state->run(); });
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  }
  pthread_setname_np(thread.native_handle(), "tarnwick-log");
  return std::shared_ptr<FileWriter>(new FileWriter(std::move(state), std::move(thread)));
}

FileWriter::FileWriter(std::shared_ptr<State> state, std::thread thread) noexcept
    : state_(std::move(state)), thread_(std::move(thread)) {}

FileWriter::~FileWriter() { stop(); }

bool FileWriter::try_write(std::string_view line) noexcept {
  if (state_->closed.load(std::memory_order_relaxed) || !state_->queue.try_push(line)) {
    state_->dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  state_->wake();
  return true;
}

std::uint64_t FileWriter::dropped() const noexcept {
  return state_->dropped.load(std::memory_order_relaxed);
}

void FileWriter::stop() noexcept {
  if (!thread_.joinable()) return;
  const auto deadline = std::chrono::steady_clock::now() + kStopRequestWait;
  while (!state_->queue.try_push_stop()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // The writer goes on with what it has; the rest of the process is ending anyway.
      static constexpr std::string_view kReport =
          "Failed to send shutdown signal to logging worker. Error: Timeout(Shutdown)\n";
      [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, kReport.data(), kReport.size());
      thread_.detach();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  state_->closed.store(true, std::memory_order_relaxed);
  state_->wake();
  std::unique_lock lock(state_->done_mutex);
  if (state_->done_signal.wait_for(lock, kDrainWait, [this] { return state_->done; })) {
    lock.unlock();
    thread_.join();
  } else {
    lock.unlock();
    thread_.detach();
  }
}

}  // namespace tarnwick::log
