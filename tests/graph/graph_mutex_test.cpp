// The graph lock prefers writers: readers never starve a queued writer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "graph/graph_mutex.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;

// Bounded wait for another thread to reach a state.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    // The deadline is fixed once, so the loop gives up after `limit` of real time even if `pred`
    // never turns true; the 1ms sleep keeps the polling from spinning a core.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Writer preference is checked from both sides: while a writer holds the lock every attempt fails,
// and once a writer queues behind a reader, new shared attempts fail even though the lock is only
// held shared.
TEST(GraphMutexTest, SharedTryLockFailsWhileWriterHoldsOrWaits) {
    GraphMutex m;
    {
        std::unique_lock w(m);
        EXPECT_FALSE(m.try_lock_shared());
        EXPECT_FALSE(m.try_lock_shared_for(5ms));
        EXPECT_FALSE(m.try_lock());
    }

    std::shared_lock reader(m);
    std::atomic<bool> writer_in{false};
    std::thread writer([&] {
        std::unique_lock w(m);
        writer_in = true;
    });
    // Waiting until one writer is counted as waiting makes the checks below meaningful; without it
    // `try_lock_shared` could run before the writer queues and succeed.
    ASSERT_TRUE(eventually([&] { return m.waiting_writers() == 1; }));
    // A reader already holds it, yet a newcomer may not join while the writer waits.
    EXPECT_FALSE(m.try_lock_shared());
    EXPECT_FALSE(m.try_lock_shared_for(5ms));
    EXPECT_FALSE(writer_in.load());
    // Dropping the only reader lets the queued writer in, and `join` waits until it has released,
    // so the shared try afterwards must succeed.
    reader.unlock();
    writer.join();
    EXPECT_TRUE(writer_in.load());
    EXPECT_TRUE(m.try_lock_shared());
    m.unlock_shared();
}

TEST(GraphMutexTest, StreamOfReadersDoesNotStarveAWriter) {
    GraphMutex m;
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    // Overlapping readers: with reader preference the lock would never fall free.
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                std::shared_lock lk(m);
                ++reads;
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    // More than 20 reads means the four readers already overlap before the writer arrives; `stop`
    // is set only after the writer's 2000ms check, so readers keep coming during its whole wait.
    ASSERT_TRUE(eventually([&] { return reads.load() > 20; }));
    std::atomic<bool> written{false};
    std::thread writer([&] {
        std::unique_lock lk(m);
        written = true;
    });
    EXPECT_TRUE(eventually([&] { return written.load(); }, 2000ms));
    stop = true;
    writer.join();
    for (auto& t : readers) t.join();
}

// The timed writer must give up because a reader holds the lock, and its wait count must drop back
// to 0, or readers would stay shut out.
TEST(GraphMutexTest, TimedWriterGivingUpReleasesHeldBackReaders) {
    GraphMutex m;
    m.lock_shared();
    std::atomic<bool> gave_up{false};
    std::thread writer([&] { gave_up = !m.try_lock_for(30ms); });
    writer.join();
    EXPECT_TRUE(gave_up.load());
    EXPECT_EQ(m.waiting_writers(), 0u);
    // The abandoned writer no longer keeps readers out.
    EXPECT_TRUE(m.try_lock_shared());
    m.unlock_shared();
    // This release matches the `lock_shared` at the start, leaving the lock free for the timed
    // exclusive attempt.
    m.unlock_shared();
    EXPECT_TRUE(m.try_lock_until(std::chrono::steady_clock::now() + 10ms));
    m.unlock();
}

TEST(GraphMutexTest, ExcludesWritersFromEachOtherAndFromReaders) {
    GraphMutex m;
    long counter = 0;  // plain: ThreadSanitizer reports any unprotected access
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if ((i + t) % 3 == 0) {
                    std::unique_lock lk(m);
                    ++counter;
                } else {
                    std::shared_lock lk(m);
                    // The volatile read keeps the load of `counter` in place, so ThreadSanitizer
                    // sees it if a writer is ever inside at the same time.
                    volatile long seen = counter;
                    (void)seen;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Recomputed with the same rule: threads 0 to 3 write 667, 666, 667 and 667 times, 2667 in
    // all.
    long expected = 0;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 2000; ++i) expected += ((i + t) % 3 == 0);
    EXPECT_EQ(counter, expected);
}

// The lock is held exclusively first, so all five threads queue; both writers, the blocking one
// and the timed one, must run before any of the three readers, and each reader must still wake
// afterwards.
TEST(GraphMutexTest, QueuedWritersGoBeforeSleepingReadersAndNobodyIsLeftAsleep) {
    GraphMutex m;
    std::mutex order_m;
    std::vector<char> order;
    auto note = [&](char c) {
        std::lock_guard lk(order_m);
        order.push_back(c);
    };
    m.lock();
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            std::shared_lock lk(m);
            note('r');
        });
    }
    threads.emplace_back([&] {
        std::unique_lock lk(m);
        note('w');
    });
    threads.emplace_back([&] {
        if (m.try_lock_for(5s)) {
            note('w');
            m.unlock();
        }
    });
    // Only writers are counted, so reaching 2 does not show the readers are waiting; the short
    // sleep covers that.
    ASSERT_TRUE(eventually([&] { return m.waiting_writers() == 2; }));
    std::this_thread::sleep_for(5ms);  // let the readers reach their wait too
    m.unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<char>{'w', 'w', 'r', 'r', 'r'}));
}

TEST(GraphMutexTest, MixedBlockingAndTimedWaitersAllFinish) {
    // Writers that give up mid-wait must not swallow the wake-up another
    // waiter needs: every thread here ends, and the counter stays exact.
    GraphMutex m;
    long counter = 0;
    std::atomic<long> gave_up{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                switch ((i + t) % 4) {
                    case 0: {
                        std::unique_lock lk(m);
                        ++counter;
                        break;
                    }
                    case 1:
                        // `(i % 7) * 30` runs from 0 to 180, so the timeouts lie between 50 and
                        // 230 microseconds, short enough that some attempts give up while others
                        // hold or wait.
                        if (m.try_lock_for(std::chrono::microseconds(50 + (i % 7) * 30))) {
                            ++counter;
                            m.unlock();
                        } else {
                            ++gave_up;
                        }
                        break;
                    case 2: {
                        std::shared_lock lk(m);
                        volatile long seen = counter;
                        (void)seen;
                        break;
                    }
                    default:
                        if (m.try_lock_shared_for(std::chrono::microseconds(100))) m.unlock_shared();
                        break;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    long attempts = 0;
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 300; ++i) attempts += ((i + t) % 4 == 0 || (i + t) % 4 == 1);
    EXPECT_EQ(counter + gave_up.load(), attempts);
    EXPECT_EQ(m.waiting_writers(), 0u);
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

}  // namespace
}  // namespace velmor
