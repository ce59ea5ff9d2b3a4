#include "log/line_queue.h"

#include <cstdint>

namespace tarnwick::log {
namespace {
// A slot that once held a huge line gives its storage back rather than keep it for good.
constexpr std::size_t kKeptSlotCapacity = 16 * 1024;
}  // namespace

LineQueue::LineQueue(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), slots_(std::make_unique<Slot[]>(capacity_)) {
  for (std::size_t i = 0; i < capacity_; ++i)
    slots_[i].sequence.store(i, std::memory_order_relaxed);
}

bool LineQueue::try_push(std::string_view line) noexcept { return push(line, false); }
bool LineQueue::try_push_stop() noexcept { return push({}, true); }

bool LineQueue::push(std::string_view line, bool stop) noexcept {
  // Each slot's sequence says whose turn it is: equal to the position when free for that
  // producer, position + 1 once filled, position + capacity once the consumer has emptied it.
  std::size_t position = enqueue_.load(std::memory_order_relaxed);
  Slot* slot = nullptr;
  for (;;) {
    slot = &slots_[position % capacity_];
    const std::size_t sequence = slot->sequence.load(std::memory_order_acquire);
    const auto lag = static_cast<std::intptr_t>(sequence) - static_cast<std::intptr_t>(position);
    if (lag == 0) {
      if (enqueue_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
    } else if (lag < 0) {
      return false;
    } else {
      position = enqueue_.load(std::memory_order_relaxed);
    }
  }
  try {
    slot->line.assign(line);
  } catch (...) {
    slot->line.clear();  // the slot is claimed and must be published; the line is lost
  }
  slot->stop = stop;
  // Sequentially consistent, like the consumer's `empty`: a producer that then finds the consumer
  // not yet asleep is sure the consumer's last look at the queue will see this line.
  slot->sequence.store(position + 1, std::memory_order_seq_cst);
  return true;
}

LineQueue::Taken LineQueue::take(std::string& out) noexcept {
  Slot& slot = slots_[dequeue_ % capacity_];
  if (slot.sequence.load(std::memory_order_acquire) != dequeue_ + 1) return Taken::Nothing;
  const bool stop = slot.stop;
  try {
    out.append(slot.line);
  } catch (...) {
  }
  if (slot.line.capacity() > kKeptSlotCapacity)
    std::string().swap(slot.line);
  else
    slot.line.clear();
  slot.sequence.store(dequeue_ + capacity_, std::memory_order_release);
  ++dequeue_;
  return stop ? Taken::Stop : Taken::Line;
}

bool LineQueue::empty() const noexcept {
  return slots_[dequeue_ % capacity_].sequence.load(std::memory_order_seq_cst) != dequeue_ + 1;
}

}  // namespace tarnwick::log
