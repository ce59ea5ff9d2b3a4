// Freed heap blocks kept for the next allocation of their size, so that the blocks a request
// takes and gives back (coroutine frames, strings, lists) skip the allocator's slower paths. One
// cache per thread, with no lock; it holds at most a fixed number of bytes.
#pragma once

#include <cstddef>

namespace tarnwick::main {

class BlockCache {
 public:
  // Blocks for requests of up to this many bytes are kept: at most so many of each size, and so
  // many bytes in all.
  static constexpr std::size_t kLargest = 2048;
  static constexpr std::size_t kPerSize = 4096;
  static constexpr std::size_t kBudget = 4 * 1024 * 1024;
  // Every so many blocks offered, each size gives back the blocks it held all through the period
  // just ended: none of them was needed. Left in place, blocks of sizes the load no longer asks
  // for pile up until the budget is full, and from then on the cache keeps nothing.
  static constexpr unsigned kTrimPeriod = 1u << 16;

  // A kept block with room for `size` bytes, or nullptr.
  void* take(std::size_t size);
  // Keeps `block`, from malloc or `take`, that was asked for with `size` bytes; false when it is
  // too large or the cache full, and the caller frees it. The block's room is taken to be that
  // of malloc's chunk for `size` (24 bytes at least), as glibc's allocator gives.
  bool keep_sized(void* block, std::size_t size);
  // Keeps `block`, from malloc or `take`, whose usable size malloc_usable_size tells; as above.
  bool keep(void* block, std::size_t usable);
  // Frees every kept block.
  void release_all();

  std::size_t kept_bytes() const { return kept_bytes_; }

 private:
  // By class c: blocks of at least 16 c + 8 usable bytes, the sizes malloc's chunks have.
  static constexpr std::size_t kClasses = (kLargest + 7) / 16 + 1;
  bool keep_in(void* block, std::size_t size_class);
  void trim();
  struct Free {
    Free* next;
  };
  Free* lists_[kClasses] = {};
  unsigned counts_[kClasses] = {};
  unsigned lows_[kClasses] = {};  // the fewest blocks of each class since the last trim
  unsigned offers_ = 0;           // blocks offered since the last trim, kept or not
  std::size_t kept_bytes_ = 0;
};

}  // namespace tarnwick::main
