// The worker pool: results and exceptions through futures, draining of queued
// tasks on stop, refusal of late submissions, and many concurrent submitters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/thread_pool.h"

namespace velmor {
namespace {

TEST(ThreadPool, ReturnsResultsAndBindsArguments) {
    ThreadPool pool(2);
    auto sum = pool.submit([](int a, int b) { return a + b; }, 2, 3);
    auto owned = pool.submit([](std::unique_ptr<int> p) { return *p * 2; }, std::make_unique<int>(21));
    auto text = pool.submit([](const std::string& s) { return s + "!"; }, std::string("hi"));
    EXPECT_EQ(sum.get(), 5);
    EXPECT_EQ(owned.get(), 42);
    EXPECT_EQ(text.get(), "hi!");
}

TEST(ThreadPool, ThrowingTaskLeavesItsExceptionInTheFutureAndTheWorkerGoesOn) {
    ThreadPool pool(1);
    auto bad = pool.submit([]() -> int { throw std::runtime_error("task failed"); });
    auto good = pool.submit([] { return 7; });
    // Reading the later task first also means the worker has let go of the
    // failed one, so the exception object is not shared with a running thread
    // when it is read (ThreadSanitizer cannot see libstdc++'s own reference
    // count on exception objects).
    EXPECT_EQ(good.get(), 7);
    try {
        bad.get();
        FAIL() << "expected the task's exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task failed");
    }
}

// Holds the single worker of a pool until released.
struct Blocker {
    std::promise<void> entered;
    std::promise<void> release;
    void occupy(ThreadPool& pool) {
        pool.submit([this, r = release.get_future()]() mutable {
            entered.set_value();
            r.wait();
        });
        entered.get_future().wait();
    }
};

TEST(ThreadPool, DestructionRunsEveryQueuedTaskFirst) {
    std::atomic<int> ran{0};
    Blocker blocker;
    auto pool = std::make_unique<ThreadPool>(1);
    blocker.occupy(*pool);
    for (int i = 0; i < 10; ++i) pool->submit([&ran] { ++ran; });
    std::thread destroyer([&] { pool.reset(); });
    blocker.release.set_value();
    destroyer.join();
    EXPECT_EQ(ran, 10);
}

TEST(ThreadPool, ShutdownDrainsTheQueueThenRefusesSubmissions) {
    std::atomic<int> ran{0};
    Blocker blocker;
    ThreadPool pool(1);
    blocker.occupy(pool);
    for (int i = 0; i < 10; ++i) pool.submit([&ran] { ++ran; });

    std::thread stopper([&] { pool.shutdown(); });
    // The worker is still held, so the ten tasks are queued when the stop flag
    // is set; wait until a submission is refused to know it is.
    std::string message;
    for (;;) {
        try {
            pool.submit([] {});
        } catch (const std::runtime_error& e) {
            message = e.what();
            break;
        }
        std::this_thread::yield();
    }
    EXPECT_EQ(message, "submit on stopped ThreadPool");
    blocker.release.set_value();
    stopper.join();
    EXPECT_EQ(ran, 10);
    pool.shutdown();  // a second run finds the workers joined
    EXPECT_THROW(pool.submit([] {}), std::runtime_error);
}

TEST(ThreadPool, NoWorkersAcceptsButNeverRuns) {
    std::future<void> pending;
    std::atomic<bool> ran{false};
    {
        ThreadPool pool(0);
        pending = pool.submit([&ran] { ran = true; });
        EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    }
    EXPECT_FALSE(ran);
    // The unrun task is released with the pool, so a waiter is not left hanging.
    EXPECT_THROW(pending.get(), std::future_error);
}

TEST(ThreadPool, ManySubmittersAllTasksRun) {
    std::atomic<int> ran{0};
    {
        ThreadPool pool(4);
        std::vector<std::thread> submitters;
        for (int t = 0; t < 4; ++t) {
            submitters.emplace_back([&] {
                for (int i = 0; i < 500; ++i) pool.submit([&ran] { ++ran; });
            });
        }
        for (auto& s : submitters) s.join();
    }
    EXPECT_EQ(ran, 2000);
}

}  // namespace
}  // namespace velmor
