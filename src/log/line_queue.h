// A bounded queue of finished log lines: any number of threads put lines in, one thread takes
// them out. Bounded in lines and in bytes: putting never waits, and a line that finds the queue
// full either way is refused. Slots are made in
// blocks as the queue first reaches them, so a large bound costs memory only once lines fill it;
// slots keep their storage, so a steady stream of lines allocates nothing once they have grown.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::log {

class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity, std::size_t max_bytes = kDefaultMaxBytes);
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  static constexpr std::size_t kDefaultMaxBytes = 32 * 1024 * 1024;

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t max_bytes() const noexcept { return max_bytes_; }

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

  static constexpr std::size_t kBlockSlots = 1024;
  struct Block {
    std::unique_ptr<Slot[]> slots;
  };

  bool push(std::string_view line, bool stop) noexcept;
  bool push_claimed(std::string_view line, bool stop) noexcept;
  // The slot of queue index `index`; made (with its block) on first use. Null only when the
  // block cannot be allocated.
  Slot* slot_for_push(std::size_t index) noexcept;
  // The slot of `index` when its block exists; else no producer has reached it.
  Slot* existing_slot(std::size_t index) const noexcept;

  const std::size_t capacity_;
  const std::size_t max_bytes_;
  std::unique_ptr<std::atomic<Block*>[]> blocks_;
  alignas(64) std::atomic<std::size_t> bytes_{0};  // of the lines queued
  alignas(64) std::atomic<std::size_t> enqueue_{0};
  alignas(64) std::size_t dequeue_ = 0;  // consumer only

 public:
  ~LineQueue();
};

}  // namespace tarnwick::log
