// The subscription handle removes its registration exactly once, however it
// is moved, unsubscribed or destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "event_bus/subscription.h"

namespace velmor::event_bus {
namespace {

// The action captures calls by reference, so the counter must outlive the handle; every test
// declares it first.
Subscription counting(const char* id, std::atomic<int>& calls) {
    return Subscription(id, [&calls] { calls.fetch_add(1); });
}

// A second unsubscribe, and the destructor after an unsubscribe, must add nothing, while
// destroying an active handle runs the action.
TEST(Subscription, UnsubscribeAndDestroyRunTheActionOnce) {
    std::atomic<int> calls{0};
    {
        Subscription s = counting("a", calls);
        EXPECT_TRUE(s.is_active());
        EXPECT_EQ(s.get_subscriber_id(), "a");
        s.unsubscribe();
        s.unsubscribe();
        EXPECT_FALSE(s.is_active());
        EXPECT_EQ(calls, 1);
    }
    EXPECT_EQ(calls, 1);
    { Subscription s = counting("b", calls); }
    EXPECT_EQ(calls, 2);
}

TEST(Subscription, MovedFromHandleDoesNothing) {
    std::atomic<int> calls{0};
    // Keeping source on the heap lets reset() destroy the moved-from handle before target is
    // checked.
    auto source = std::make_unique<Subscription>(counting("a", calls));
    Subscription target(std::move(*source));
    EXPECT_FALSE(source->is_active());
    source->unsubscribe();
    source.reset();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(target.is_active());
    EXPECT_EQ(target.get_subscriber_id(), "a");
    target.unsubscribe();
    EXPECT_EQ(calls, 1);
}

// Move assignment onto an active handle runs that handle's own action before taking over the
// source.
TEST(Subscription, MoveAssignmentRemovesTheOldRegistrationFirst) {
    std::atomic<int> old_calls{0};
    std::atomic<int> new_calls{0};
    {
        Subscription target = counting("old", old_calls);
        Subscription source = counting("new", new_calls);
        target = std::move(source);
        EXPECT_EQ(old_calls, 1);
        EXPECT_EQ(new_calls, 0);
        EXPECT_FALSE(source.is_active());
        EXPECT_EQ(target.get_subscriber_id(), "new");

        // Assigning onto an already unsubscribed handle runs nothing more.
        Subscription third = counting("third", old_calls);
        third.unsubscribe();
        EXPECT_EQ(old_calls, 2);
        // third is already inactive, so this assignment runs nothing, and target becomes
        // moved-from.
        third = std::move(target);
        EXPECT_EQ(old_calls, 2);

        // Self move assignment through a reference must leave the handle active without running
        // its action.
        auto& self = third;
        third = std::move(self);
        EXPECT_TRUE(third.is_active());
    }
    // At scope end only third is active; it holds the "new" registration, so new_calls reaches 1
    // and old_calls stays 2.
    EXPECT_EQ(old_calls, 2);
    EXPECT_EQ(new_calls, 1);
}

// Fifty rounds of four threads racing on one handle give the race repeated chances to show a
// double run.
TEST(Subscription, ConcurrentUnsubscribeRunsTheActionOnce) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> calls{0};
        Subscription s = counting("a", calls);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([&s] { s.unsubscribe(); });
        for (auto& t : threads) t.join();
        ASSERT_EQ(calls, 1);
    }
}

}  // namespace
}  // namespace velmor::event_bus
