// The scheduler over a hand-moved monotonic clock: which pass runs at each
// deadline, how investigate drops the due pass and restarts the period, and
// that no mode change or stop is ever missed by its thread.

#include "modes/intelligence_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/manual_clock.h"
#include "support/wait_until.h"

namespace velmor {
namespace scheduler_test {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::int64_t kPeriodMs = 30000;
constexpr std::uint64_t kPassTakesMs = 7;

using testing::wait_until;

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override { scheduler.set_clock(clock); }

    // Each pass notes when it began, says whether it saw the busy flag, and
    // moves the clock by its own duration.
    IntelligenceScheduler::Pass pass(std::atomic<int>& count) {
        return [this, &count] {
            began_ns.store(clock.monotonic_ns());
            saw_busy.store(scheduler.busy());
            clock.advance_ns(kPassTakesMs * kMs);
            ++count;
        };
    }

    // Moves the clock and waits until the thread has looked at it and gone
    // back to sleep, so nothing it does for this moment is still to come.
    void advance_ms(std::uint64_t ms) {
        const std::uint64_t before = scheduler.sleeps();
        clock.advance_ns(ms * kMs);
        scheduler.wake();
        ASSERT_TRUE(wait_until([&] { return scheduler.sleeps() > before; })) << "the thread never slept again";
    }

    void start(bool with_light = true) {
        const std::uint64_t before = scheduler.sleeps();
        scheduler.start(pass(full), with_light ? pass(light) : IntelligenceScheduler::Pass{}, kPeriodMs);
        ASSERT_TRUE(wait_until([&] { return scheduler.sleeps() > before; }));
    }

    testing::ManualClock clock;
    std::atomic<int> full{0};
    std::atomic<int> light{0};
    std::atomic<std::uint64_t> began_ns{0};
    std::atomic<bool> saw_busy{false};
    // Last, so its thread is joined before the counters it touches go.
    IntelligenceScheduler scheduler;
};

TEST_F(SchedulerTest, ObserveRunsTheFullPassOnePeriodAfterTheLastPassEnded) {
    start();
    // A second start while running changes nothing.
    std::atomic<int> other{0};
    scheduler.start(pass(other), pass(other), 1000);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        const std::uint64_t deadline = scheduler.sleeping_until_ns();
        EXPECT_EQ(deadline, clock.monotonic_ns() + kPeriodMs * kMs);
        advance_ms(kPeriodMs - 1);
        EXPECT_EQ(full.load(), round - 1) << "a pass ran before its deadline";
        EXPECT_EQ(scheduler.sleeping_until_ns(), deadline) << "a wake-up moved the deadline";
        advance_ms(1);
        EXPECT_EQ(full.load(), round);
        EXPECT_EQ(began_ns.load(), deadline);
        EXPECT_TRUE(saw_busy.load());
        EXPECT_FALSE(scheduler.busy());
        EXPECT_EQ(scheduler.last_run_ms(), static_cast<std::int64_t>(kPassTakesMs));
    }
    EXPECT_EQ(light.load(), 0);
    EXPECT_EQ(other.load(), 0);
}

TEST_F(SchedulerTest, QuietRunsTheLightPassOrTheFullOneWithoutIt) {
    struct Case {
        const char* name;
        bool with_light;
        int full;
        int light;
    } cases[] = {{"quiet with a light pass", true, 0, 2}, {"quiet without one", false, 2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        full = 0;
        light = 0;
        scheduler.set_mode(OperationalMode::QUIET);
        start(c.with_light);
        advance_ms(kPeriodMs);
        advance_ms(kPeriodMs);
        EXPECT_EQ(full.load(), c.full);
        EXPECT_EQ(light.load(), c.light);
        scheduler.stop();
        EXPECT_FALSE(scheduler.running());
    }
}

TEST_F(SchedulerTest, AModeChangeMidPeriodKeepsTheDeadlineAndDecidesThePassThere) {
    start();
    const std::uint64_t deadline = scheduler.sleeping_until_ns();
    advance_ms(10000);
    const std::uint64_t before = scheduler.sleeps();
    scheduler.set_mode(OperationalMode::QUIET);
    ASSERT_TRUE(wait_until([&] { return scheduler.sleeps() > before; }));
    EXPECT_EQ(scheduler.sleeping_until_ns(), deadline);
    advance_ms(20000);
    EXPECT_EQ(full.load(), 0);
    EXPECT_EQ(light.load(), 1);
}

TEST_F(SchedulerTest, InvestigateDropsTheDuePassAndLeavingItStartsAFreshPeriod) {
    start();
    const std::uint64_t deadline = scheduler.sleeping_until_ns();
    advance_ms(20000);
    // Entered 10 s before the deadline: the thread wakes, keeps its deadline...
    const std::uint64_t before = scheduler.sleeps();
    scheduler.set_mode(OperationalMode::INVESTIGATE);
    ASSERT_TRUE(wait_until([&] { return scheduler.sleeps() > before; }));
    EXPECT_EQ(scheduler.sleeping_until_ns(), deadline);
    // ...and at the deadline runs nothing and waits without one.
    advance_ms(10000);
    EXPECT_EQ(scheduler.sleeping_until_ns(), 0u);
    advance_ms(100000);
    EXPECT_EQ(scheduler.sleeping_until_ns(), 0u);
    EXPECT_EQ(full.load(), 0);
    EXPECT_EQ(light.load(), 0);

    const std::uint64_t left = clock.monotonic_ns();
    const std::uint64_t waiting = scheduler.sleeps();
    scheduler.set_mode(OperationalMode::OBSERVE);
    ASSERT_TRUE(wait_until([&] { return scheduler.sleeps() > waiting; }));
    EXPECT_EQ(scheduler.sleeping_until_ns(), left + kPeriodMs * kMs);
    advance_ms(kPeriodMs - 1);
    EXPECT_EQ(full.load(), 0);
    advance_ms(1);
    EXPECT_EQ(full.load(), 1);
    EXPECT_EQ(began_ns.load(), left + kPeriodMs * kMs);
}

TEST_F(SchedulerTest, OnEventRunsTheFullPassOnTheCallersThreadOnlyInInvestigate) {
    std::thread::id ran_on;
    scheduler.start([&] { ran_on = std::this_thread::get_id(); clock.advance_ns(3 * kMs); ++full; }, {}, kPeriodMs);
    scheduler.on_event();
    EXPECT_EQ(full.load(), 0);
    scheduler.set_mode(OperationalMode::INVESTIGATE);
    scheduler.on_event();
    EXPECT_EQ(full.load(), 1);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(scheduler.last_run_ms(), 3);
}

// stop() must end both waits at once: neither the investigate wait nor an
// hour-long period may hold it. The bound only catches a hang.
TEST(IntelligenceScheduler, StopEndsEitherWaitPromptly) {
    for (OperationalMode mode : {OperationalMode::INVESTIGATE, OperationalMode::OBSERVE}) {
        SCOPED_TRACE(static_cast<int>(mode));
        IntelligenceScheduler scheduler;
        int passes = 0;
        scheduler.set_mode(mode);
        scheduler.start([&] { ++passes; }, [&] { ++passes; }, 3'600'000);
        ASSERT_TRUE(wait_until([&] { return scheduler.sleeps() > 0; }));
        auto stopped = std::async(std::launch::async, [&] { scheduler.stop(); });
        EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        stopped.wait();
        EXPECT_FALSE(scheduler.running());
        EXPECT_EQ(passes, 0);
        scheduler.stop();  // a second stop is harmless
    }
}

// Mode changes racing with the thread's test of the mode: the last change,
// out of investigate, must always be seen, leaving the thread in a period wait.
TEST(IntelligenceScheduler, ASwitchOutOfInvestigateIsNeverLost) {
    testing::ManualClock clock;
    for (int attempt = 0; attempt < 50; ++attempt) {
        IntelligenceScheduler scheduler;
        scheduler.set_clock(clock);
        scheduler.start([] {}, [] {}, kPeriodMs);
        std::thread flipper([&] {
            for (int i = 0; i < 199; ++i) {
                scheduler.set_mode(i % 2 == 0 ? OperationalMode::INVESTIGATE : OperationalMode::OBSERVE);
            }
        });
        flipper.join();
        // Read before the last change, whose wake-up must bring one more sleep.
        const std::uint64_t before = scheduler.sleeps();
        scheduler.set_mode(OperationalMode::OBSERVE);
        ASSERT_TRUE(wait_until([&] { return scheduler.sleeps() > before && scheduler.sleeping_until_ns() != 0; },
                               std::chrono::seconds(10)))
            << "attempt " << attempt << ": the thread stayed in the investigate wait";
    }
}

}  // namespace scheduler_test
}  // namespace velmor
