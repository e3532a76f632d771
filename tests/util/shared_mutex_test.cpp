// The store lock: who may enter in each state, writers excluding everyone
// under a load that makes threads spin out and sleep, and a thread asleep
// behind a holder woken by that holder's release.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "util/shared_mutex.h"

namespace velmor::util {
namespace {

using namespace std::chrono_literals;

TEST(SharedMutex, WhoMayEnterInEachState) {
    enum class Held { Nothing, OneReader, TwoReaders, Writer };
    struct Case {
        Held held;
        bool writer_may;
        bool reader_may;
    };
    const Case cases[] = {
        {Held::Nothing, true, true},
        {Held::OneReader, false, true},
        {Held::TwoReaders, false, true},
        {Held::Writer, false, false},
    };
    for (const Case& c : cases) {
        SharedMutex m;
        int readers = 0;
        if (c.held == Held::Writer) m.lock();
        if (c.held == Held::OneReader) readers = 1;
        if (c.held == Held::TwoReaders) readers = 2;
        for (int i = 0; i < readers; ++i) m.lock_shared();

        EXPECT_EQ(m.try_lock(), c.writer_may) << static_cast<int>(c.held);
        if (c.writer_may) m.unlock();
        EXPECT_EQ(m.try_lock_shared(), c.reader_may) << static_cast<int>(c.held);
        if (c.reader_may) m.unlock_shared();

        // Everything let go, a writer gets in again.
        if (c.held == Held::Writer) m.unlock();
        for (int i = 0; i < readers; ++i) m.unlock_shared();
        EXPECT_TRUE(m.try_lock()) << static_cast<int>(c.held);
        m.unlock();
    }
}

TEST(SharedMutex, WritersExcludeReadersAndOneAnother) {
    SharedMutex m;
    // Two fields written apart: a reader that ever sees them differ, or a
    // lost increment, means two threads were inside where one should be.
    long a = 0, b = 0;
    std::atomic<bool> torn{false};
    constexpr int kWriters = 4, kReaders = 4, kRounds = 20'000;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::unique_lock lock(m);
                ++a;
                // Held long enough now and then that the others spin out and sleep.
                if (i % 1000 == 0) std::this_thread::sleep_for(100us);
                ++b;
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::shared_lock lock(m);
                if (a != b) torn = true;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(a, static_cast<long>(kWriters) * kRounds);
    EXPECT_EQ(b, a);
}

TEST(SharedMutex, ASleeperIsWokenByTheRelease) {
    struct Case {
        const char* name;
        bool holder_writes;
        bool waiter_writes;
    };
    const Case cases[] = {
        {"writer behind a reader", false, true},
        {"writer behind a writer", true, true},
        {"reader behind a writer", true, false},
    };
    for (const Case& c : cases) {
        SharedMutex m;
        if (c.holder_writes) {
            m.lock();
        } else {
            m.lock_shared();
        }
        std::atomic<bool> released{false}, entered_early{false}, entered{false};
        std::thread waiter([&] {
            if (c.waiter_writes) {
                m.lock();
            } else {
                m.lock_shared();
            }
            if (!released) entered_early = true;
            entered = true;
            if (c.waiter_writes) {
                m.unlock();
            } else {
                m.unlock_shared();
            }
        });
        // Far longer than the waiter spins: it is asleep by now.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(entered.load()) << c.name;
        released = true;
        if (c.holder_writes) {
            m.unlock();
        } else {
            m.unlock_shared();
        }
        waiter.join();
        EXPECT_TRUE(entered.load()) << c.name;
        EXPECT_FALSE(entered_early.load()) << c.name;
    }
}

}  // namespace
}  // namespace velmor::util
