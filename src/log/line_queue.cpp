#include "log/line_queue.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace tarnwick::log {
namespace {
// A slot that once held a long line gives its storage back rather than keep it for good, so
// what empty slots keep stays small beside the bound on queued bytes.
constexpr std::size_t kKeptSlotCapacity = 512;
}  // namespace

LineQueue::LineQueue(std::size_t capacity, std::size_t max_bytes)
    : capacity_(capacity == 0 ? 1 : capacity),
      max_bytes_(max_bytes),
      blocks_(
          std::make_unique<std::atomic<Block*>[]>((capacity_ + kBlockSlots - 1) / kBlockSlots)) {}

LineQueue::~LineQueue() {
  const std::size_t blocks = (capacity_ + kBlockSlots - 1) / kBlockSlots;
  for (std::size_t b = 0; b < blocks; ++b) delete blocks_[b].load(std::memory_order_relaxed);
}

LineQueue::Slot* LineQueue::existing_slot(std::size_t index) const noexcept {
  // Sequentially consistent for `empty`, like the slot's sequence.
  Block* block = blocks_[index / kBlockSlots].load(std::memory_order_seq_cst);
  return block ? &block->slots[index % kBlockSlots] : nullptr;
}

LineQueue::Slot* LineQueue::slot_for_push(std::size_t index) noexcept {
  auto& entry = blocks_[index / kBlockSlots];
  Block* block = entry.load(std::memory_order_acquire);
  if (!block) {
    // A block is first reached on the first lap, where slot i is free for position i.
    const std::size_t first = index / kBlockSlots * kBlockSlots;
    const std::size_t size = std::min(kBlockSlots, capacity_ - first);
    auto made = std::unique_ptr<Block>(new (std::nothrow) Block);
    if (!made) return nullptr;
    made->slots.reset(new (std::nothrow) Slot[size]);
    if (!made->slots) return nullptr;
    for (std::size_t i = 0; i < size; ++i)
      made->slots[i].sequence.store(first + i, std::memory_order_relaxed);
    // Producers reaching a new block together: one installs its block, the others use it.
    if (entry.compare_exchange_strong(block, made.get())) block = made.release();
  }
  return &block->slots[index % kBlockSlots];
}

bool LineQueue::try_push(std::string_view line) noexcept { return push(line, false); }
bool LineQueue::try_push_stop() noexcept { return push({}, true); }

bool LineQueue::push(std::string_view line, bool stop) noexcept {
  // The bytes are claimed first, and given back when no slot is free.
  if (bytes_.fetch_add(line.size(), std::memory_order_relaxed) + line.size() > max_bytes_) {
    bytes_.fetch_sub(line.size(), std::memory_order_relaxed);
    return false;
  }
  if (!push_claimed(line, stop)) {
    bytes_.fetch_sub(line.size(), std::memory_order_relaxed);
    return false;
  }
  return true;
}

bool LineQueue::push_claimed(std::string_view line, bool stop) noexcept {
  // Each slot's sequence says whose turn it is: equal to the position when free for that
  // producer, position + 1 once filled, position + capacity once the consumer has emptied it.
  std::size_t position = enqueue_.load(std::memory_order_relaxed);
  Slot* slot = nullptr;
  for (;;) {
    slot = slot_for_push(position % capacity_);
    if (!slot) return false;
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
    bytes_.fetch_sub(line.size(), std::memory_order_relaxed);
  }
  slot->stop = stop;
  // Sequentially consistent, like the consumer's `empty`: a producer that then finds the consumer
  // not yet asleep is sure the consumer's last look at the queue will see this line.
  slot->sequence.store(position + 1, std::memory_order_seq_cst);
  return true;
}

LineQueue::Taken LineQueue::take(std::string& out) noexcept {
  Slot* found = existing_slot(dequeue_ % capacity_);
  if (!found || found->sequence.load(std::memory_order_acquire) != dequeue_ + 1)
    return Taken::Nothing;
  Slot& slot = *found;
  const bool stop = slot.stop;
  try {
    out.append(slot.line);
  } catch (...) {
  }
  bytes_.fetch_sub(slot.line.size(), std::memory_order_relaxed);
  if (slot.line.capacity() > kKeptSlotCapacity)
    std::string().swap(slot.line);
  else
    slot.line.clear();
  slot.sequence.store(dequeue_ + capacity_, std::memory_order_release);
  ++dequeue_;
  return stop ? Taken::Stop : Taken::Line;
}

bool LineQueue::empty() const noexcept {
  const Slot* slot = existing_slot(dequeue_ % capacity_);
  return !slot || slot->sequence.load(std::memory_order_seq_cst) != dequeue_ + 1;
}

}  // namespace tarnwick::log
