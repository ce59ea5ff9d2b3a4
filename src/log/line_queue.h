// A bounded queue of finished log lines: any number of threads put lines in, one thread takes
// them out. Putting never waits: a line that finds the queue full is refused. Slots keep their
// storage, so a steady stream of lines allocates nothing once the slots have grown.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::log {

class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity);
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }

  // Copies `line` in; false when the queue is full. Thread-safe, never waits.
  bool try_push(std::string_view line) noexcept;
  // Queues the end-of-stream marker behind the lines already queued; false when full.
  bool try_push_stop() noexcept;

  enum class Taken { Nothing, Line, Stop };
  // Consumer only: appends the oldest line to `out`, or reports the marker or an empty queue.
  Taken take(std::string& out) noexcept;
  // Consumer only: whether `take` would find nothing.
  bool empty() const noexcept;

 private:
  // A cache line each, so that producers filling neighbouring slots do not contend.
  struct alignas(64) Slot {
    std::atomic<std::size_t> sequence{0};
    std::string line;
    bool stop = false;
  };

  bool push(std::string_view line, bool stop) noexcept;

  const std::size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::size_t> enqueue_{0};
  alignas(64) std::size_t dequeue_ = 0;  // consumer only
};

}  // namespace tarnwick::log
