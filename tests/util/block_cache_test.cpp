// The per-thread cache of freed blocks: most recently given first, never more
// than its limit held, each thread with blocks of its own. Under the address
// sanitizer the cache stands aside so that every block is really freed.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "util/block_cache.h"

namespace velmor::util {
namespace {

#ifdef __SANITIZE_ADDRESS__
constexpr bool kCaching = false;
#else
constexpr bool kCaching = true;
#endif

TEST(BlockCache, ReusesTheLatestBlockAndHoldsNoMoreThanItsLimit) {
    if (!kCaching) GTEST_SKIP() << "the address sanitizer frees every block";
    using Cache = BlockCache<64, 3>;
    std::vector<void*> blocks;
    for (int i = 0; i < 5; ++i) blocks.push_back(Cache::take());
    for (void* b : blocks) Cache::give(b);
    // The first three were kept, the other two went back to the allocator.
    EXPECT_EQ(Cache::held(), 3u);
    EXPECT_EQ(Cache::take(), blocks[2]);
    EXPECT_EQ(Cache::take(), blocks[1]);
    EXPECT_EQ(Cache::take(), blocks[0]);
    EXPECT_EQ(Cache::held(), 0u);
    void* fresh = Cache::take();  // from the allocator once the cache is empty
    EXPECT_NE(fresh, nullptr);
    for (void* b : {blocks[0], blocks[1], blocks[2], fresh}) Cache::give(b);
    EXPECT_EQ(Cache::held(), 3u);
    while (Cache::held() > 0) ::operator delete(Cache::take(), 64);
}

TEST(BlockCache, EachThreadKeepsItsOwnBlocks) {
    if (!kCaching) GTEST_SKIP() << "the address sanitizer frees every block";
    using Cache = BlockCache<32, 8>;
    void* mine = Cache::take();
    Cache::give(mine);
    std::size_t held_there = 99;
    void* taken_there = nullptr;
    std::thread other([&] {
        held_there = Cache::held();
        taken_there = Cache::take();
        Cache::give(taken_there);
        // Kept by this thread until it ends, then freed with it.
    });
    other.join();
    EXPECT_EQ(held_there, 0u);
    EXPECT_NE(taken_there, mine);
    EXPECT_EQ(Cache::held(), 1u);
    EXPECT_EQ(Cache::take(), mine);
    ::operator delete(mine, 32);
}

}  // namespace
}  // namespace velmor::util
