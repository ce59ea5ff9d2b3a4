#include "main/block_cache.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace tarnwick::main {
namespace {

// A block goes only to a request it has room for, and always to the largest request of its
// class, whichever way it was kept.
TEST(BlockCache, GivesABlockOnlyToARequestItHasRoomFor) {
  BlockCache cache;
  for (std::size_t size = 1; size <= BlockCache::kLargest; ++size) {
    void* block = std::malloc(size);
    const std::size_t usable = malloc_usable_size(block);
    if (!cache.keep(block, usable)) {
      EXPECT_LT(usable, 24u) << size;  // too small to vouch for any class
      std::free(block);
    } else {
      for (std::size_t asked = 1; asked <= usable + 48 && asked <= BlockCache::kLargest; ++asked) {
        if (void* again = cache.take(asked)) {
          EXPECT_EQ(again, block) << size << " taken for " << asked;
          EXPECT_LE(asked, usable) << size << " taken for " << asked;
          ASSERT_TRUE(cache.keep(again, usable));
        }
      }
      const std::size_t largest_of_class =
          std::min((usable - 8) / 16 * 16 + 8, BlockCache::kLargest);
      void* same = cache.take(largest_of_class);
      EXPECT_EQ(same, block) << size;
      std::free(same);
    }

    // A kept block holds a pointer: malloc's smallest block has room for it, the checking
    // allocator of this build gives no more than is asked.
    if (size < sizeof(void*)) continue;
    void* sized = std::malloc(size);
    ASSERT_TRUE(cache.keep_sized(sized, size));
    EXPECT_EQ(cache.take(size), sized) << size;
    std::free(sized);
  }
  EXPECT_EQ(cache.kept_bytes(), 0u);
}

TEST(BlockCache, KeepsNoLargeBlockAndNoMoreThanItsBounds) {
  BlockCache cache;
  void* large = std::malloc(BlockCache::kLargest + 100);
  EXPECT_FALSE(cache.keep(large, malloc_usable_size(large)));
  EXPECT_FALSE(cache.keep_sized(large, BlockCache::kLargest + 100));
  std::free(large);
  EXPECT_EQ(cache.take(BlockCache::kLargest + 1), nullptr);

  // One size: up to its count.
  std::size_t kept = 0;
  for (;;) {
    void* block = std::malloc(32);
    if (!cache.keep_sized(block, 32)) {
      std::free(block);
      break;
    }
    ++kept;
  }
  EXPECT_EQ(kept, BlockCache::kPerSize);
  // Many sizes: up to the byte budget.
  for (std::size_t size = 64;; size = size % BlockCache::kLargest + 64) {
    void* block = std::malloc(size);
    if (!cache.keep_sized(block, size)) {
      std::free(block);
      break;
    }
  }
  EXPECT_LE(cache.kept_bytes(), BlockCache::kBudget);
  EXPECT_GT(cache.kept_bytes(), BlockCache::kBudget - 2 * BlockCache::kLargest);
  cache.release_all();  // the leak check of the test build sees every block freed
  EXPECT_EQ(cache.kept_bytes(), 0u);
  EXPECT_EQ(cache.take(32), nullptr);
}

}  // namespace
}  // namespace tarnwick::main
