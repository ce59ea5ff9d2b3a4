#include "main/block_cache.h"

#include <cstdlib>

namespace tarnwick::main {
namespace {

constexpr std::size_t room_of(std::size_t size_class) { return 16 * size_class + 8; }

// The class of a request: malloc's chunk for it has exactly the class's room.
constexpr std::size_t class_of_request(std::size_t size) {
  return size <= 24 ? 1 : (size + 7) / 16;
}

}  // namespace

void* BlockCache::take(std::size_t size) {
  if (size > kLargest) return nullptr;
  const std::size_t size_class = class_of_request(size);
  Free* block = lists_[size_class];
  if (block == nullptr) return nullptr;
  Free* const next = block->next;
  lists_[size_class] = next;
  // A kept block has often left the processor's caches: the next take would stall on reading
  // it. Fetched now, it is there by then.
  if (next != nullptr) __builtin_prefetch(next);
  if (--counts_[size_class] < lows_[size_class]) lows_[size_class] = counts_[size_class];
  kept_bytes_ -= room_of(size_class);
  return block;
}

bool BlockCache::keep_sized(void* block, std::size_t size) {
  return size <= kLargest && keep_in(block, class_of_request(size));
}

bool BlockCache::keep(void* block, std::size_t usable) {
  if (usable < room_of(1)) return false;
  const std::size_t size_class = (usable - 8) / 16;
  return size_class < kClasses && keep_in(block, size_class);
}

bool BlockCache::keep_in(void* block, std::size_t size_class) {
  // Refused blocks count too: a cache full of unneeded blocks refuses all, and must still trim.
  if (++offers_ == kTrimPeriod) trim();
  if (counts_[size_class] >= kPerSize || kept_bytes_ + room_of(size_class) > kBudget) return false;
  auto* free_block = static_cast<Free*>(block);
  free_block->next = lists_[size_class];
  lists_[size_class] = free_block;
  ++counts_[size_class];
  kept_bytes_ += room_of(size_class);
  return true;
}

void BlockCache::trim() {
  offers_ = 0;
  for (std::size_t size_class = 0; size_class < kClasses; ++size_class) {
    const unsigned unused = lows_[size_class];
    if (unused != 0) {
      // A list is a stack: the blocks no take reached all period are its last ones, and the
      // coldest.
      Free** link = &lists_[size_class];
      for (unsigned used = counts_[size_class] - unused; used != 0; --used) link = &(*link)->next;
      for (Free* block = *link; block != nullptr;) {
        Free* const next = block->next;
        std::free(block);
        block = next;
      }
      *link = nullptr;
      counts_[size_class] -= unused;
      kept_bytes_ -= unused * room_of(size_class);
    }
    lows_[size_class] = counts_[size_class];
  }
}

void BlockCache::release_all() {
  for (unsigned& count : counts_) count = 0;
  for (unsigned& low : lows_) low = 0;
  offers_ = 0;
  for (Free*& list : lists_) {
    while (list != nullptr) {
      Free* next = list->next;
      std::free(list);
      list = next;
    }
  }
  kept_bytes_ = 0;
}

}  // namespace tarnwick::main
