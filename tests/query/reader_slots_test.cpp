// The cap on queries reading the graph at once: never more holders than
// slots, a slot freed by scope, and never a cap of zero.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "query/reader_slots.h"

namespace velmor::query {
namespace {

TEST(ReaderSlots, HoldersNeverExceedTheSlotsAndScopeGivesThemBack) {
    ReaderSlots slots(2);
    {
        ASSERT_TRUE(slots.try_acquire());
        // ReaderSlot adopts a slot that try_acquire already took; it does not take one itself.
        // Ending its scope returns the slot.
        ReaderSlot a(slots);  // adopts the slot just taken
        ASSERT_TRUE(slots.try_acquire());
        ReaderSlot b(slots);
        EXPECT_FALSE(slots.try_acquire()) << "both slots are held";
        // The move leaves b empty, so only `moved` gives its slot back at the end of the scope.
        ReaderSlot moved(std::move(b));
        EXPECT_FALSE(b);
        EXPECT_TRUE(moved);
    }
    // Leaving the scope returned two slots, one from a and one from moved. If b had returned one
    // too, the third try below would succeed.
    EXPECT_TRUE(slots.try_acquire());
    EXPECT_TRUE(slots.try_acquire()) << "a moved-from slot gives nothing back twice";
    EXPECT_FALSE(slots.try_acquire());

    ReaderSlots none(0);
    // A requested cap of zero still admits one holder.
    EXPECT_TRUE(none.try_acquire()) << "a cap of zero would shut every query out";
    EXPECT_GE(ReaderSlots::processors(), 1u);
}

TEST(ReaderSlots, AWaiterTakesTheSlotGivenBackAndGivesUpAtItsLimit) {
    ReaderSlots slots(1);
    ASSERT_TRUE(slots.try_acquire());
    // With no release, acquire_for gives up after its limit and returns false.
    EXPECT_FALSE(slots.acquire_for(std::chrono::milliseconds(20))) << "nobody gives one back";
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        slots.release();
    });
    // The long limit only bounds the wait; the slot released after about 20 ms is taken, as the
    // failed try afterwards confirms.
    EXPECT_TRUE(slots.acquire_for(std::chrono::seconds(30)));
    releaser.join();
    EXPECT_FALSE(slots.try_acquire());
}

TEST(ReaderSlots, ConcurrentTakersStayWithinTheCap) {
    ReaderSlots slots(3);
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (!slots.try_acquire()) continue;
                ReaderSlot held(slots);
                // `inside` counts the holders at this moment. The loop raises `most` to the
                // highest count seen. On failure compare_exchange_weak reloads `seen`, and the
                // loop stops once `most` is at least `now`.
                int now = ++inside;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                --inside;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), 3);
    // At least one try must have got a slot, so the upper bound is not passing vacuously.
    EXPECT_GE(most.load(), 1);
}

}  // namespace
}  // namespace velmor::query
