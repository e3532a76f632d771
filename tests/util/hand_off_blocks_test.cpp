// Blocks made on one thread and freed on another: a thread's list beyond two
// batches hands a batch over, which the next thread short of blocks takes
// whole; the shared stack never holds more than its limit; blocks cross
// between a making and a freeing thread without loss or double use. Under
// the address sanitizer the lists stand aside so that every block is freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "util/hand_off_blocks.h"

namespace velmor::util {
namespace {

#ifdef __SANITIZE_ADDRESS__
constexpr bool kKeeping = false;
#else
constexpr bool kKeeping = true;
#endif

TEST(HandOffBlocks, ABatchFreedOnOneThreadIsTakenWholeOnAnother) {
    if (!kKeeping) GTEST_SKIP() << "the address sanitizer frees every block";
    using Blocks = HandOffBlocks<48, 4, 8>;
    std::vector<void*> made;
    for (int i = 0; i < 12; ++i) made.push_back(Blocks::take());
    std::thread freeing([&] {
        // A batch goes to the stack each time the list reaches two batches'
        // worth: at the eighth block and at the twelfth, leaving four here.
        for (void* b : made) Blocks::give(b);
        EXPECT_EQ(Blocks::held(), 4u);
    });
    freeing.join();  // its own four are freed as it ends
    EXPECT_EQ(Blocks::shared(), 8u);

    std::set<void*> taken;
    for (int i = 0; i < 8; ++i) taken.insert(Blocks::take());
    EXPECT_EQ(Blocks::shared(), 0u);
    std::set<void*> all(made.begin(), made.end());
    EXPECT_EQ(taken.size(), 8u);
    EXPECT_TRUE(std::includes(all.begin(), all.end(), taken.begin(), taken.end()));
    void* fresh = Blocks::take();  // none left anywhere: from the allocator
    EXPECT_EQ(taken.count(fresh), 0u);
    for (void* b : taken) ::operator delete(b, 48);
    ::operator delete(fresh, 48);
}

TEST(HandOffBlocks, TheStackHoldsNoMoreThanItsLimit) {
    if (!kKeeping) GTEST_SKIP() << "the address sanitizer frees every block";
    using Blocks = HandOffBlocks<32, 2, 3>;
    std::thread freeing([] {
        std::vector<void*> made;
        for (int i = 0; i < 40; ++i) made.push_back(::operator new(32));
        for (void* b : made) Blocks::give(b);
    });
    freeing.join();
    EXPECT_EQ(Blocks::shared(), 6u);
    while (Blocks::shared() > 0 || Blocks::held() > 0) ::operator delete(Blocks::take(), 32);
}

// One thread makes and writes blocks, another reads and frees them, as the
// graph builder and the bus's dispatcher do; every block reaches the freeing
// thread with what was written into it, and none is handed out twice at once.
TEST(HandOffBlocks, BlocksCrossBetweenAMakingAndAFreeingThreadIntact) {
    using Blocks = HandOffBlocks<64, 16, 4>;
    constexpr std::uint64_t kBlocks = 200'000;
    constexpr std::size_t kRing = 256;
    std::vector<std::atomic<std::uint64_t*>> ring(kRing);
    for (auto& slot : ring) slot.store(nullptr);
    std::atomic<std::uint64_t> bad{0};
    std::thread freeing([&] {
        for (std::uint64_t i = 0; i < kBlocks; ++i) {
            std::atomic<std::uint64_t*>& slot = ring[i % kRing];
            std::uint64_t* block = nullptr;
            while ((block = slot.exchange(nullptr, std::memory_order_acquire)) == nullptr) std::this_thread::yield();
            if (block[0] != i || block[7] != ~i) bad.fetch_add(1);
            Blocks::give(block);
        }
    });
    for (std::uint64_t i = 0; i < kBlocks; ++i) {
        auto* block = static_cast<std::uint64_t*>(Blocks::take());
        block[0] = i;
        block[7] = ~i;
        std::atomic<std::uint64_t*>& slot = ring[i % kRing];
        std::uint64_t* expected = nullptr;
        while (!slot.compare_exchange_weak(expected, block, std::memory_order_release)) {
            expected = nullptr;
            std::this_thread::yield();
        }
    }
    freeing.join();
    EXPECT_EQ(bad.load(), 0u);
    while (Blocks::shared() > 0 || Blocks::held() > 0) ::operator delete(Blocks::take(), 64);
}

}  // namespace
}  // namespace velmor::util
