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

// Keeps `n` blocks in all by giving back, again and again, one kept 64-byte block.
void churn(BlockCache& cache, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    void* block = cache.take(64);
    ASSERT_NE(block, nullptr);
    ASSERT_TRUE(cache.keep_sized(block, 64));
  }
}

// What a size held unused through a whole period goes back to malloc, so that blocks no request
// asks for cannot take the budget from those that are asked for; the blocks it lent out stay.
TEST(BlockCache, GivesBackOnlyWhatASizeHeldUnusedThroughAPeriod) {
  BlockCache cache;
  ASSERT_TRUE(cache.keep_sized(std::malloc(64), 64));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(cache.keep_sized(std::malloc(300), 300));
  const std::size_t all = cache.kept_bytes();

  // The first period has no record of use yet: nothing goes.
  churn(cache, BlockCache::kTrimPeriod - 51);
  EXPECT_EQ(cache.kept_bytes(), all);

  // In the second, ten of the fifty are lent out and come back; the other forty go.
  std::vector<void*> lent;
  for (int i = 0; i < 10; ++i) lent.push_back(cache.take(300));
  for (void* block : lent) ASSERT_TRUE(cache.keep_sized(block, 300));
  churn(cache, BlockCache::kTrimPeriod - 10 - 1);
  EXPECT_EQ(cache.kept_bytes(), all);
  churn(cache, 1);
  EXPECT_EQ(cache.kept_bytes(), all - 40 * 312);

  std::vector<void*> left;
  while (void* block = cache.take(300)) left.push_back(block);
  std::ranges::sort(lent);
  std::ranges::sort(left);
  EXPECT_EQ(left, lent);
  for (void* block : left) std::free(block);
  void* used = cache.take(64);  // the block in use all along stays
  EXPECT_NE(used, nullptr);
  std::free(used);
  EXPECT_EQ(cache.kept_bytes(), 0u);
}

// A cache whose budget is full of blocks no request asks for refuses every block offered; those
// refusals still bring the trim that empties it.
TEST(BlockCache, AFullCacheOfUnaskedBlocksEmptiesAndKeepsAgain) {
  BlockCache cache;
  for (const std::size_t size : {1000, 64}) {
    for (;;) {
      void* block = std::malloc(size);
      if (!cache.keep_sized(block, size)) {
        std::free(block);
        break;
      }
    }
  }
  ASSERT_GT(cache.kept_bytes() + 72, BlockCache::kBudget);  // no room even for a 64-byte block
  for (unsigned i = 0; i < 2 * BlockCache::kTrimPeriod; ++i) {
    void* block = std::malloc(64);
    if (!cache.keep_sized(block, 64)) std::free(block);
    if (cache.kept_bytes() < BlockCache::kBudget / 2) break;
  }
  EXPECT_EQ(cache.take(1000), nullptr);
  void* block = std::malloc(64);
  EXPECT_TRUE(cache.keep_sized(block, 64));
  cache.release_all();
}

}  // namespace
}  // namespace tarnwick::main
