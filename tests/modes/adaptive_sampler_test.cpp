// The mode holder: its interval table and pid limits, callbacks on every mode
// change, and the agreement of stored mode and callbacks under concurrent
// changes. Also the process-wide pipeline gate the daemon's callback feeds.

#include "modes/adaptive_sampler.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "intelligence/orchestration/pipeline_gate.h"

namespace velmor {
namespace {

using M = OperationalMode;
using S = SamplerType;

TEST(AdaptiveSamplerTest, IntervalsFollowTheModeTableWithFallbacks) {
    struct Case {
        std::uint8_t mode;
        std::uint8_t type;
        int expected;
    } cases[] = {
        {0, 0, 10000}, {0, 1, 0},    {0, 2, 5000}, {0, 3, 30000},
        {1, 0, 2000},  {1, 1, 5000}, {1, 2, 2000}, {1, 3, 30000},
        {2, 0, 500},   {2, 1, 1000}, {2, 2, 2000}, {2, 3, 0},
        // A type beyond the table, or a stored mode beyond the three, gives 2000.
        {2, 4, 2000},  {0, 255, 2000}, {3, 0, 2000}, {200, 1, 2000},
    };
    AdaptiveSampler sampler;
    for (const auto& c : cases) {
        sampler.mode.store(static_cast<M>(c.mode));
        EXPECT_EQ(sampler.interval(static_cast<S>(c.type)), c.expected)
            << "mode " << int(c.mode) << " type " << int(c.type);
    }
}

TEST(AdaptiveSamplerTest, StartsInObserveUnpinnedAndAnswersThePidLimitOfTheMode) {
    AdaptiveSampler sampler;
    EXPECT_EQ(sampler.current_mode(), M::OBSERVE);
    EXPECT_FALSE(sampler.is_pinned());
    EXPECT_EQ(sampler.max_pids_current(), 20);

    sampler.max_pids_observe = 7;
    sampler.max_pids_investigate = 300;
    sampler.max_pids_quiet = 1;
    struct Case {
        std::uint8_t mode;
        int expected;
    } cases[] = {{0, 1}, {1, 7}, {2, 300}, {9, 7}};
    for (const auto& c : cases) {
        sampler.mode.store(static_cast<M>(c.mode));
        EXPECT_EQ(sampler.max_pids_current(), c.expected) << int(c.mode);
    }
}

TEST(AdaptiveSamplerTest, EverySetModeCallsEveryCallbackInRegistrationOrder) {
    AdaptiveSampler sampler;
    std::vector<std::string> calls;
    sampler.register_callback([&](M m) {
        // A callback sees the new mode and flag already stored.
        EXPECT_EQ(sampler.current_mode(), m);
        calls.push_back("a" + std::to_string(int(m)) + (sampler.is_pinned() ? "p" : ""));
    });
    sampler.register_callback([&](M m) { calls.push_back("b" + std::to_string(int(m))); });

    sampler.set_mode(M::OBSERVE, false);  // unchanged: still called
    sampler.set_mode(M::QUIET, true);
    sampler.set_mode(M::INVESTIGATE, false);  // a query lifts the pin
    EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b1", "a0p", "b0", "a2", "b2"}));
    EXPECT_EQ(sampler.current_mode(), M::INVESTIGATE);
    EXPECT_FALSE(sampler.is_pinned());
}

TEST(AdaptiveSamplerTest, CallbacksMayRegisterOrChangeTheModeWithoutDeadlock) {
    AdaptiveSampler sampler;
    int late_calls = 0;
    bool registered = false;
    sampler.register_callback([&](M m) {
        if (!registered) {
            registered = true;
            sampler.register_callback([&](M) { ++late_calls; });
        }
        // An automatic rule reacting to the change from inside a callback.
        if (m == M::INVESTIGATE) sampler.set_mode(M::OBSERVE, false);
    });
    sampler.set_mode(M::QUIET, false);
    EXPECT_EQ(late_calls, 0) << "a callback registered during a change waits for the next one";
    sampler.set_mode(M::INVESTIGATE, true);
    EXPECT_EQ(sampler.current_mode(), M::OBSERVE);
    EXPECT_FALSE(sampler.is_pinned());
    EXPECT_EQ(late_calls, 2);
}

TEST(AdaptiveSamplerTest, ConcurrentChangesLeaveTheGateEqualToTheStoredMode) {
    AdaptiveSampler sampler;
    auto& gate = intelligence::PipelineGate::instance();
    // The daemon's first callback: copy the mode into the gate. A slow second
    // callback widens the window in which unserialised changes would cross.
    sampler.register_callback([&](M m) { gate.store(m); });
    sampler.register_callback([](M) { std::this_thread::yield(); });
    std::atomic<M> last_seen{M::OBSERVE};
    sampler.register_callback([&](M m) { last_seen.store(m); });

    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 rng(static_cast<unsigned>(round * 17 + t));
                for (int i = 0; i < 50; ++i) sampler.set_mode(static_cast<M>(rng() % 3), (rng() & 1) != 0);
            });
        }
        for (auto& th : threads) th.join();
        ASSERT_EQ(gate.load(), static_cast<std::uint8_t>(sampler.current_mode())) << "round " << round;
        ASSERT_EQ(last_seen.load(), sampler.current_mode()) << "round " << round;
    }
}

TEST(AdaptiveSamplerTest, PidLimitsMayBeRewrittenWhileBeingRead) {
    AdaptiveSampler sampler;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            int v = sampler.max_pids_current();
            ASSERT_TRUE(v == 20 || v == 40) << v;
        }
    });
    for (int i = 0; i < 2000; ++i) sampler.max_pids_observe.store(i % 2 ? 40 : 20);
    stop = true;
    reader.join();
}

TEST(PipelineGateTest, OneSharedByteThatPublishesWhatWasWrittenBeforeIt) {
    auto& gate = intelligence::PipelineGate::instance();
    EXPECT_EQ(&gate, &intelligence::PipelineGate::instance());
    for (M m : {M::QUIET, M::INVESTIGATE, M::OBSERVE}) {
        gate.store(m);
        EXPECT_EQ(gate.load(), static_cast<std::uint8_t>(m));
        EXPECT_EQ(gate.is_investigating(), m == M::INVESTIGATE);
    }
    // Release/acquire: data written before the store is visible after the load.
    int payload = 0;
    gate.store(M::QUIET);
    std::thread writer([&] {
        payload = 42;
        gate.store(M::INVESTIGATE);
    });
    while (!gate.is_investigating()) std::this_thread::yield();
    EXPECT_EQ(payload, 42);
    writer.join();
    gate.store(M::OBSERVE);
}

}  // namespace
}  // namespace velmor
