// Idle detection on an injected clock: once per idle period, the return to
// activity on the reporting thread, and the poll thread's rhythm.

#include "modes/idle_monitor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/manual_clock.h"

namespace velmor {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

struct Calls {
    std::mutex m;
    std::condition_variable cv;
    std::vector<bool> seen;
    std::vector<std::thread::id> threads;
    IdleMonitor::Callback callback() {
        return [this](bool idle) {
            std::lock_guard lock(m);
            seen.push_back(idle);
            threads.push_back(std::this_thread::get_id());
            cv.notify_all();
        };
    }
    std::vector<bool> get() {
        std::lock_guard lock(m);
        return seen;
    }
};

TEST(IdleMonitorTest, PollInterval) {
    struct Case {
        std::int64_t threshold, interval;
    } cases[] = {{600000, 5000}, {8000, 5000}, {5000, 5000}, {4999, 2499}, {60, 50}, {0, 50}};
    for (const auto& c : cases) EXPECT_EQ(IdleMonitor::poll_interval_ms(c.threshold), c.interval) << c.threshold;
}

TEST(IdleMonitorTest, OnceIdlePerPeriodThenActiveOnTheReportingThread) {
    testing::ManualClock clock;
    IdleMonitor monitor;
    monitor.set_clock(clock);
    EXPECT_EQ(monitor.idle_seconds(), 0) << "no activity recorded yet";
    Calls calls;
    // A long threshold keeps the poll thread asleep (5 s) while the test polls.
    monitor.start(600000, calls.callback());

    clock.advance_ns(599999 * kMs);
    monitor.poll_once();
    EXPECT_TRUE(calls.get().empty());
    EXPECT_EQ(monitor.idle_seconds(), 599);

    clock.advance_ns(1 * kMs);
    monitor.poll_once();
    monitor.poll_once();
    EXPECT_EQ(calls.get(), std::vector<bool>{true});
    EXPECT_TRUE(monitor.is_idle());

    monitor.record_activity();
    monitor.record_activity();
    EXPECT_EQ(calls.get(), (std::vector<bool>{true, false}));
    EXPECT_EQ(calls.threads.back(), std::this_thread::get_id());
    EXPECT_EQ(monitor.idle_seconds(), 0);

    // A second idle period signals again.
    clock.advance_ns(600000 * kMs);
    monitor.poll_once();
    EXPECT_EQ(calls.get(), (std::vector<bool>{true, false, true}));

    // Restarting while idle first reports activity.
    monitor.stop();
    monitor.start(600000, calls.callback());
    EXPECT_EQ(calls.get(), (std::vector<bool>{true, false, true, false}));
    monitor.stop();

    // A clock that reads earlier than the stamp is not idle time.
    clock.set_now_ns(1);
    EXPECT_EQ(monitor.idle_seconds(), 0);
}

TEST(IdleMonitorTest, PollThreadSignalsAndStopsPromptly) {
    testing::ManualClock clock;
    IdleMonitor monitor;
    monitor.set_clock(clock);
    Calls calls;
    monitor.start(60, calls.callback());
    clock.advance_ns(60 * kMs);
    {
        std::unique_lock lock(calls.m);
        ASSERT_TRUE(calls.cv.wait_for(lock, std::chrono::seconds(10), [&] { return !calls.seen.empty(); }));
        EXPECT_TRUE(calls.seen.front());
        EXPECT_NE(calls.threads.front(), std::this_thread::get_id());
    }
    monitor.stop();
    EXPECT_FALSE(monitor.running());
}

}  // namespace
}  // namespace velmor
