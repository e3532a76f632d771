// The belief decay system: each strategy's curve from the last reinforcement,
// the floor, reinforcement, staleness, averages, decay events and the
// automatic decay thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "event_bus/event_bus.h"
#include "reasoning/belief_decay_system.h"
#include "reasoning/belief_model_events.h"
#include "support/manual_clock.h"
#include "support/wait_until.h"

namespace velmor::reasoning {
namespace {

// Both constants are nanosecond counts, the unit ManualClock advances in. kHour is one default
// decay interval: OneIntervalAndTheFloor sees no decay at kHour - kMs and one step at kHour.
constexpr std::uint64_t kMs = 1'000'000ULL;
constexpr std::uint64_t kHour = 3'600'000ULL * kMs;

// The record is built with a zeroed current confidence and a reinforcement count of 4, so the
// tests can see add_belief replace the first and keep the second (a reinforcement then makes it
// 5).
BeliefInfo decay_record(const std::string& id, float confidence, const std::string& type = "pattern_derived") {
    BeliefInfo info;
    info.belief_id = id;
    info.belief_type = type;
    info.initial_confidence = confidence;
    info.current_confidence = 0.0f;  // replaced by the initial confidence on add
    info.reinforcement_count = 4;
    info.metadata = {{"k", "v"}};
    return info;
}

// Only the strategy changes; rate and interval keep their defaults (rate 0.1, as 0.5 → 0.45 after
// one hour shows).
DecayConfig with_strategy(DecayStrategy strategy) {
    DecayConfig config;
    config.strategy = strategy;
    return config;
}

// The clock is declared before the decay system, so it is constructed first and is ready when
// decay{clock} receives it; swapping the two members would pass an unbuilt clock.
class BeliefDecayTest : public ::testing::Test {
protected:
    velmor::testing::ManualClock clock;
    BeliefDecaySystem decay{clock};
};

TEST_F(BeliefDecayTest, AddTakesInitialConfidenceAndNow) {
    decay.add_belief(decay_record("b1", 0.8f));
    const BeliefInfo info = decay.get_belief("b1");
    EXPECT_FLOAT_EQ(info.current_confidence, 0.8f);
    EXPECT_EQ(info.reinforcement_count, 4u);
    EXPECT_EQ(info.metadata.at("k"), "v");
    // created_at counts microseconds since the epoch: the clock's nanoseconds divided by 1000.
    EXPECT_EQ(info.created_at.time_since_epoch().count(), static_cast<std::int64_t>(clock.now_ns() / 1000));
    EXPECT_EQ(info.created_at, info.last_reinforced);
    EXPECT_EQ(decay.get_belief("unknown").belief_id, "");

    decay.add_belief(decay_record("b2", 0.4f, "other"));
    EXPECT_EQ(decay.get_beliefs_by_type("other").size(), 1u);
    EXPECT_EQ(decay.get_all_beliefs().size(), 2u);
    decay.remove_belief("b2");
    // Removing an id that is already gone changes nothing, so the count stays at 1.
    decay.remove_belief("b2");
    EXPECT_EQ(decay.get_belief_count(), 1u);
}

// Two intervals after the last reinforcement, from 0.8, with the defaults.
TEST_F(BeliefDecayTest, StrategiesFollowTheirCurve) {
    // The expected values trace from 0.8 with rate 0.1: exponential 0.8·0.9² = 0.648 and 0.8·0.9³
    // = 0.5832; linear 0.8 − 0.2 and 0.8 − 0.3; step holds 0.7 at both; proportional matches
    // 0.8·0.92² and 0.8·0.92³.
    struct Case {
        DecayStrategy strategy;
        float two_intervals;
        float three_intervals;
    } cases[] = {
        {DecayStrategy::EXPONENTIAL, 0.648f, 0.5832f},
        {DecayStrategy::LINEAR, 0.6f, 0.5f},
        {DecayStrategy::STEP, 0.7f, 0.7f},
        {DecayStrategy::PROPORTIONAL, 0.67712f, 0.6229504f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.strategy));
        velmor::testing::ManualClock local;
        BeliefDecaySystem system(local);
        system.set_decay_config(with_strategy(c.strategy));
        system.add_belief(decay_record("b", 0.8f));
        local.advance_ns(2 * kHour);
        // apply_decay_strategy works on the copy returned by get_belief and only returns the
        // value; apply_decay is what stores it.
        EXPECT_NEAR(system.apply_decay_strategy(system.get_belief("b")), c.two_intervals, 1e-5);
        EXPECT_FLOAT_EQ(system.get_belief("b").current_confidence, 0.8f);  // the preview changes nothing
        system.apply_decay();
        EXPECT_NEAR(system.get_belief("b").current_confidence, c.two_intervals, 1e-5);
        local.advance_ns(kHour);
        system.apply_decay();
        EXPECT_NEAR(system.get_belief("b").current_confidence, c.three_intervals, 1e-5);
    }
}

// The orchestrator applies decay every few seconds: the steps must trace one
// curve from the last reinforcement, not compound on each other.
TEST_F(BeliefDecayTest, RepeatedStepsDoNotCompound) {
    for (auto strategy : {DecayStrategy::EXPONENTIAL, DecayStrategy::STEP, DecayStrategy::LINEAR}) {
        SCOPED_TRACE(static_cast<int>(strategy));
        velmor::testing::ManualClock local;
        BeliefDecaySystem system(local);
        system.set_decay_config(with_strategy(strategy));
        system.add_belief(decay_record("b", 0.8f));
        // 720 steps of 10 s make 7200 s, exactly two intervals, so every strategy must land on its
        // two-interval value from the table and not on a value shrunk a little at each of the 720
        // calls.
        for (int step = 0; step < 720; ++step) {  // two hours of 10 s cycles
            local.advance_ns(10'000 * kMs);
            system.apply_decay();
        }
        const float expected = strategy == DecayStrategy::EXPONENTIAL ? 0.648f
                               : strategy == DecayStrategy::STEP    ? 0.7f
                                                                    : 0.6f;
        EXPECT_NEAR(system.get_belief("b").current_confidence, expected, 1e-5);
    }

    // A reinforcement starts a new curve from the reinforced confidence.
    decay.add_belief(decay_record("b", 0.8f));
    clock.advance_ns(2 * kHour);
    decay.apply_decay();
    decay.reinforce_belief("b", 0.1f);
    EXPECT_NEAR(decay.get_belief("b").current_confidence, 0.748f, 1e-5);
    clock.advance_ns(kHour - kMs);
    decay.apply_decay();
    EXPECT_NEAR(decay.get_belief("b").current_confidence, 0.748f, 1e-5);
    clock.advance_ns(kMs);
    decay.apply_decay();
    EXPECT_NEAR(decay.get_belief("b").current_confidence, 0.748f * 0.9f, 1e-5);
}

// A belief added below the floor of 0.1 is lifted to the floor by its first decay step, and that
// step is counted.
TEST_F(BeliefDecayTest, OneIntervalAndTheFloor) {
    decay.add_belief(decay_record("fresh", 0.8f));
    decay.add_belief(decay_record("low", 0.05f));
    clock.advance_ns(kHour - kMs);  // 3599999 ms: below one interval
    decay.apply_decay();
    EXPECT_FLOAT_EQ(decay.get_belief("fresh").current_confidence, 0.8f);
    EXPECT_FLOAT_EQ(decay.get_belief("low").current_confidence, 0.05f);
    EXPECT_EQ(decay.get_total_decays_applied(), 0u);

    // apply_decay_to_belief acts on the named belief alone: "fresh" stays at 0.8 though a full
    // interval has passed for it too.
    clock.advance_ns(kMs);
    decay.apply_decay_to_belief("low");
    EXPECT_FLOAT_EQ(decay.get_belief("low").current_confidence, 0.1f);
    EXPECT_FLOAT_EQ(decay.get_belief("fresh").current_confidence, 0.8f);
    EXPECT_EQ(decay.get_total_decays_applied(), 1u);
    // Resting on the floor: later steps change nothing and count nothing.
    clock.advance_ns(5 * kHour);
    decay.apply_decay_to_type("pattern_derived");
    EXPECT_FLOAT_EQ(decay.get_belief("low").current_confidence, 0.1f);
    EXPECT_EQ(decay.get_total_decays_applied(), 2u);  // "fresh" only

    DecayConfig linear = with_strategy(DecayStrategy::LINEAR);
    linear.decay_rate = 0.5f;
    decay.set_decay_config(linear);
    // Six hours since "fresh" was added, at 0.5 per interval, would take 0.8 far below zero; the
    // floor holds it at 0.1.
    decay.apply_decay();
    EXPECT_FLOAT_EQ(decay.get_belief("fresh").current_confidence, 0.1f);
    // get_decayed_beliefs counts confidences strictly below the threshold: both beliefs sit at
    // 0.1, which is below 0.11 but not below 0.1.
    EXPECT_EQ(decay.get_decayed_beliefs(0.11f).size(), 2u);
    EXPECT_TRUE(decay.get_decayed_beliefs(0.1f).empty());
}

// Configurations that would give 0/0 or a negative base under a fractional
// power land on the floor instead of storing a value that is not a number.
TEST_F(BeliefDecayTest, DegenerateConfigsStayOnTheFloor) {
    // A zero interval counts each elapsed millisecond as one interval: 5 ms gives 0.8·0.9⁵. Rate
    // 1.5 over 1500 ms / 1000 ms = 1.5 intervals would raise a negative base to a fractional
    // power.
    struct Case {
        DecayStrategy strategy;
        std::uint64_t interval_ms;
        float rate;
        std::uint64_t elapsed_ns;
        float expected;
    } cases[] = {
        {DecayStrategy::EXPONENTIAL, 0, 0.1f, 0, 0.8f},  // 0 ms elapsed: below one interval
        {DecayStrategy::EXPONENTIAL, 0, 0.1f, 5 * kMs, 0.8f * 0.9f * 0.9f * 0.9f * 0.9f * 0.9f},
        {DecayStrategy::EXPONENTIAL, 1000, 1.5f, 1500 * kMs, 0.1f},
        {DecayStrategy::PROPORTIONAL, 1000, 3.0f, 1500 * kMs, 0.1f},
    };
    for (const auto& c : cases) {
        velmor::testing::ManualClock local;
        BeliefDecaySystem system(local);
        DecayConfig config = with_strategy(c.strategy);
        config.interval_ms = c.interval_ms;
        config.decay_rate = c.rate;
        system.set_decay_config(config);
        system.add_belief(decay_record("b", 0.8f));
        local.advance_ns(c.elapsed_ns);
        system.apply_decay();
        const float got = system.get_belief("b").current_confidence;
        // A stored NaN would fail every later comparison, so finiteness is checked before the
        // value.
        EXPECT_TRUE(std::isfinite(got));
        EXPECT_NEAR(got, c.expected, 1e-5);
    }
}

// Each case starts a fresh belief; amounts that are zero, negative or NaN take the 0.2 boost
// instead, and every result is capped at 1.0.
TEST_F(BeliefDecayTest, ReinforcementUsesAmountOrBoost) {
    struct Case {
        float start, amount, expected;
    } cases[] = {
        {0.9f, 0.0f, 1.0f},  // boost 0.2, capped
        {0.9f, 0.05f, 0.95f},
        {0.3f, -0.5f, 0.5f},  // not positive: the boost
        {0.3f, std::numeric_limits<float>::quiet_NaN(), 0.5f},
        {0.3f, std::numeric_limits<float>::infinity(), 1.0f},
    };
    std::uint64_t n = 0;
    for (const auto& c : cases) {
        const std::string id = "b" + std::to_string(n);
        decay.add_belief(decay_record(id, c.start));
        // Advancing one millisecond makes last_reinforced strictly later than created_at.
        clock.advance_ns(kMs);
        decay.reinforce_belief(id, c.amount);
        const BeliefInfo info = decay.get_belief(id);
        EXPECT_FLOAT_EQ(info.current_confidence, c.expected) << id;
        EXPECT_EQ(info.reinforcement_count, 5u);
        EXPECT_GT(info.last_reinforced, info.created_at);
        EXPECT_EQ(decay.get_total_reinforcements(), ++n);
    }
    // Unknown ids are skipped and not counted: the batch of three adds two reinforcements. b1 goes
    // from 0.95 to the 1.0 cap.
    decay.reinforce_belief("unknown", 0.1f);
    decay.reinforce_belief_batch({"b0", "b1", "unknown"});
    EXPECT_FLOAT_EQ(decay.get_belief("b1").current_confidence, 1.0f);
    EXPECT_EQ(decay.get_total_reinforcements(), n + 2);
}

TEST_F(BeliefDecayTest, StaleAndAverage) {
    // With no beliefs the average is 0, not a division by zero.
    EXPECT_EQ(decay.calculate_average_confidence(), 0.0f);
    decay.add_belief(decay_record("old", 0.8f));
    clock.advance_ns(1500 * kMs);
    decay.add_belief(decay_record("new", 0.4f));
    EXPECT_NEAR(decay.calculate_average_confidence(), 0.6f, 1e-6);

    // The cases run in order on one clock, each advancing it by later_ns first. A belief is stale
    // when its age in whole milliseconds is strictly greater than age_ms: "old" at 1501 ms is
    // stale for 1500 but not for 1501, and "new" at half a millisecond still counts as 0.
    struct Case {
        std::uint64_t later_ns;
        std::int64_t age_ms;
        std::size_t stale;
    } cases[] = {
        {0, 0, 1},            // "new" was reinforced less than a millisecond ago
        {kMs / 2, 0, 1},
        {kMs / 2, 0, 2},      // "new" 1 ms back, "old" 1501 ms
        {0, 1, 1},
        {0, 1500, 1},
        {0, 1501, 0},
    };
    for (const auto& c : cases) {
        clock.advance_ns(c.later_ns);
        EXPECT_EQ(decay.get_stale_beliefs(std::chrono::milliseconds(c.age_ms)).size(), c.stale) << c.age_ms;
    }
    // A clock set back makes nothing stale.
    clock.set_now_ns(clock.now_ns() - 10 * kHour);
    EXPECT_TRUE(decay.get_stale_beliefs(std::chrono::milliseconds(0)).empty());
    // With the clock behind the last reinforcement, the elapsed time is not positive and decay
    // leaves "old" at 0.8.
    decay.apply_decay();
    EXPECT_FLOAT_EQ(decay.get_belief("old").current_confidence, 0.8f);
}

// Notifications start disabled, so a decay before enable_decay_notifications publishes nothing
// even with a bus set.
TEST_F(BeliefDecayTest, DecayEventsOnlyWhenEnabled) {
    event_bus::EventBus bus;
    std::vector<BeliefDecayEvent> seen;
    std::size_t tracked_in_handler = 0;
    auto sub = bus.subscribe<BeliefDecayEvent>(
        [&](const BeliefDecayEvent& e) {
            seen.push_back(e);
            // Delivered synchronously: the decay system must not hold its lock here.
            tracked_in_handler = decay.get_belief_count();
        },
        "test");
    decay.set_event_bus(&bus);
    decay.add_belief(decay_record("a", 0.8f));
    decay.add_belief(decay_record("b", 0.5f));
    clock.advance_ns(kHour);
    decay.apply_decay_to_belief("a");
    EXPECT_TRUE(seen.empty());

    decay.enable_decay_notifications(true);
    decay.apply_decay();  // "a" already decayed at this moment: only "b" changes
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].belief_id, "b");
    EXPECT_FLOAT_EQ(seen[0].old_confidence, 0.5f);
    // One interval at rate 0.1 from 0.5 gives 0.45.
    EXPECT_NEAR(seen[0].new_confidence, 0.45f, 1e-6);
    EXPECT_EQ(seen[0].source, "BeliefDecaySystem");
    EXPECT_EQ(tracked_in_handler, 2u);
}

// The thread waits on a condition, so a stop ends even an hour's wait at
// once (this test would hang otherwise).
TEST_F(BeliefDecayTest, AutoDecayStartsRestartsAndStopsAtOnce) {
    EXPECT_FALSE(decay.is_auto_decay_running());
    decay.stop_auto_decay();  // not running: nothing

    // Starting while a loop runs replaces it and leaves one loop running.
    decay.start_auto_decay(std::chrono::hours(1));
    EXPECT_TRUE(decay.is_auto_decay_running());
    decay.start_auto_decay(std::chrono::hours(2));  // replaces the running loop
    EXPECT_TRUE(decay.is_auto_decay_running());
    decay.stop_auto_decay();
    EXPECT_FALSE(decay.is_auto_decay_running());

    decay.add_belief(decay_record("b", 0.8f));
    clock.advance_ns(2 * kHour);
    decay.start_auto_decay(std::chrono::milliseconds(5));
    // The ManualClock stands still, so the thread's later passes find "b" already decayed at this
    // moment and keep it at the two-interval value, 0.648.
    EXPECT_TRUE(velmor::testing::wait_until([&] { return decay.get_total_decays_applied() > 0; }));
    decay.stop_auto_decay();
    EXPECT_NEAR(decay.get_belief("b").current_confidence, 0.648f, 1e-5);
}

// An interval of 0 is one second between passes, not a loop without pause.
TEST_F(BeliefDecayTest, AutoDecayIntervalZeroWaitsOneSecond) {
    decay.add_belief(decay_record("b", 0.8f));
    clock.advance_ns(2 * kHour);
    // The pause is real time, so it is measured with steady_clock; the ManualClock does not drive
    // the thread's wait. The 950 ms bound leaves slack below one second.
    const auto started = std::chrono::steady_clock::now();
    decay.start_auto_decay(std::chrono::milliseconds(0));
    ASSERT_TRUE(velmor::testing::wait_until([&] { return decay.get_total_decays_applied() > 0; }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(950));
    decay.stop_auto_decay();
}

// Carriage return and line feed in an id are logged as the escapes \r and \n, so one id cannot
// split a log line into two.
TEST(BeliefDecayLog, LinesAreEscapedAndShutdownStopsTheThread) {
    velmor::testing::ManualClock clock;
    ::testing::internal::CaptureStdout();
    {
        BeliefDecaySystem system(clock);
        system.add_belief(decay_record("id\r\nforged", 0.5f));
        // 0.5 plus 0.25 gives the 0.75 in the log line below.
        system.reinforce_belief("id\r\nforged", 0.25f);
        // The loop is still running when the system leaves scope, so the destructor has to stop
        // it.
        system.start_auto_decay(std::chrono::hours(1));
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Added belief: id\\r\\nforged with initial confidence: 0.500000"), std::string::npos) << out;
    EXPECT_NE(out.find("Reinforced belief: id\\r\\nforged from 0.500000 to 0.750000"), std::string::npos);
    EXPECT_NE(out.find("Auto decay started with interval: 3600000ms"), std::string::npos);
    const auto stopped = out.find("Auto decay stopped");
    const auto shutdown = out.find("BeliefDecaySystem shutting down. Total decays: 0, Total reinforcements: 1");
    ASSERT_NE(stopped, std::string::npos);
    ASSERT_NE(shutdown, std::string::npos);
    // The stop line comes before the shutdown summary, so the destructor ends the thread before it
    // reports its totals.
    EXPECT_LT(stopped, shutdown);
}

}  // namespace
}  // namespace velmor::reasoning
