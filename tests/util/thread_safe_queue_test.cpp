// The polled FIFO queue: dequeue and drain semantics and order across producers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/thread_safe_queue.h"

namespace velmor {
namespace {

TEST(ThreadSafeQueue, DequeueTakesOldestAndLeavesTargetOnEmpty) {
    ThreadSafeQueue<std::string> q;
    std::string out = "untouched";
    EXPECT_FALSE(q.dequeue(out));
    EXPECT_EQ(out, "untouched");
    q.enqueue("a");
    q.enqueue("b");
    ASSERT_TRUE(q.dequeue(out));
    EXPECT_EQ(out, "a");
    ASSERT_TRUE(q.dequeue(out));
    EXPECT_EQ(out, "b");
    EXPECT_FALSE(q.dequeue(out));
    EXPECT_EQ(out, "b");
}

TEST(ThreadSafeQueue, DrainMovesUpToMaxInOrderAndAppends) {
    ThreadSafeQueue<int> q;
    std::vector<int> out{-1};
    EXPECT_EQ(q.drain(out, 3), 0u);  // empty queue
    for (int i = 0; i < 5; ++i) q.enqueue(i);
    EXPECT_EQ(q.drain(out, 0), 0u);  // max 0 moves nothing
    EXPECT_EQ(q.drain(out, 3), 3u);
    EXPECT_EQ(out, (std::vector<int>{-1, 0, 1, 2}));
    q.enqueue(5);
    EXPECT_EQ(q.drain(out, 10), 3u);
    EXPECT_EQ(out, (std::vector<int>{-1, 0, 1, 2, 3, 4, 5}));
    int x = 0;
    EXPECT_FALSE(q.dequeue(x));
}

TEST(ThreadSafeQueue, CarriesMoveOnlyValues) {
    ThreadSafeQueue<std::unique_ptr<int>> q;
    q.enqueue(std::make_unique<int>(1));
    q.enqueue(std::make_unique<int>(2));
    std::unique_ptr<int> one;
    ASSERT_TRUE(q.dequeue(one));
    EXPECT_EQ(*one, 1);
    std::vector<std::unique_ptr<int>> rest;
    ASSERT_EQ(q.drain(rest, 5), 1u);
    EXPECT_EQ(*rest[0], 2);
}

TEST(ThreadSafeQueue, ConcurrentProducersKeepTheirOwnOrder) {
    constexpr int kProducers = 4;
    constexpr int kEach = 5000;
    ThreadSafeQueue<int> q;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
            for (int i = 0; i < kEach; ++i) q.enqueue(p * kEach + i);
        });
    }
    std::vector<int> taken;
    std::vector<int> next(kProducers, 0);
    // Consume while producing, alternating the two ways of taking elements.
    while (taken.size() < static_cast<std::size_t>(kProducers * kEach)) {
        int one = 0;
        if (q.dequeue(one)) taken.push_back(one);
        q.drain(taken, 7);
    }
    for (auto& t : producers) t.join();
    for (int v : taken) {
        int p = v / kEach;
        ASSERT_EQ(v % kEach, next[p]) << "producer " << p << " out of order";
        ++next[p];
    }
}

// The idle consumer's wait: an element already there or enqueued meanwhile ends
// it (the long limit is never reached), an empty queue ends it at the limit.
TEST(ThreadSafeQueue, WaitForElementEndsOnEnqueueOrAtTheLimit) {
    ThreadSafeQueue<int> q;
    EXPECT_FALSE(q.wait_for_element(std::chrono::milliseconds(1)));
    q.enqueue(1);
    EXPECT_TRUE(q.wait_for_element(std::chrono::hours(1)));
    int out = 0;
    ASSERT_TRUE(q.dequeue(out));

    std::thread producer([&q] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        q.enqueue(2);
    });
    EXPECT_TRUE(q.wait_for_element(std::chrono::hours(1)));
    producer.join();
    ASSERT_TRUE(q.dequeue(out));
    EXPECT_EQ(out, 2);
}

}  // namespace
}  // namespace velmor
