/*
 * Exercises ConfidencePropagator against a ManualClock: scaling by stage factors within a floor
 * and a cap, per-key propagation history and its two limits, whole-hour decay, reinforcement,
 * uncertainty drawn from recorded values, and checking of the decay config. Each test builds a new
 * PropagatorFixture, so no history or config carries from one case to the next. The expected
 * values fix the numeric rules. Non-finite inputs are treated as 0 or refused, results stay
 * between the configured minimum and 1, and history is bounded both per key and in how many keys
 * it keeps.
 */
#include "intelligence/orchestration/confidence_propagator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/manual_clock.h"

using velmor::core::ConfidenceDecayConfig;
using velmor::core::ConfidencePropagator;
using velmor::core::ConfidenceRecord;
using velmor::core::ConfidenceStage;
using velmor::testing::ManualClock;

namespace {

// Nanoseconds in one hour (3600 × 10^9); decay counts elapsed time in these whole units.
constexpr std::uint64_t kPropHour = 3600000000000ULL;
// Quiet NaN and positive infinity drive the non-finite branches; -kPropInf covers negative
// infinity.
constexpr float kPropNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kPropInf = std::numeric_limits<float>::infinity();

// The clock is declared before the propagator because members are built in declaration order and
// the propagator is given this clock. The propagator starts from the default decay config: rate
// 0.05, minimum 0.1.
struct PropagatorFixture {
    ManualClock clock;
    ConfidencePropagator prop{ConfidenceDecayConfig{}, clock};
};

}  // namespace

TEST(ConfidencePropagator, PropagationScalesByStageFactorsWithinFloorAndCap) {
    struct Case {
        const char* name;
        float value;
        ConfidenceStage from;
        ConfidenceStage to;
        float expected;
    };
    // Casts raw numbers to stages so that values outside the named set, such as 9 and 255, can be
    // tested.
    const auto S = [](int s) { return static_cast<ConfidenceStage>(s); };
    // Expected values fit value × factor(to) / factor(from), bounded to [0.1, 1], with factors
    // 0.85, 0.70, 0.6 and 0.55 for stages 1–4 and 1 for unknown stages. For example 0.85 × 0.6 /
    // 0.85 = 0.6. Also 0.1 × 0.6 / 0.85 ≈ 0.071 rises to the 0.1 floor, and 3.0 is first cut to 1,
    // giving 0.6 / 0.85.
    const Case cases[] = {
        {"stage 1 to 3", 0.85f, S(1), S(3), 0.6f},
        {"floored at the minimum", 0.1f, S(1), S(3), 0.1f},
        {"capped at 1", 1.0f, S(3), S(1), 1.0f},
        {"stage 0 keeps the value", 0.5f, S(0), S(0), 0.5f},
        {"stage 4 from 2", 0.7f, S(2), S(4), 0.55f},
        {"unknown stage has factor 1", 0.5f, S(9), S(1), 0.425f},
        {"input above 1 is clamped first", 3.0f, S(1), S(3), 0.6f / 0.85f},
        {"negative input floors", -1.0f, S(0), S(0), 0.1f},
        {"NaN counts as 0 and floors", kPropNaN, S(1), S(3), 0.1f},
        {"+inf counts as 0 as well", kPropInf, S(1), S(3), 0.1f},
        {"-inf floors", -kPropInf, S(1), S(3), 0.1f},
    };
    // A new fixture per case keeps one case's calls from affecting the next.
    for (const auto& c : cases) {
        PropagatorFixture p;
        EXPECT_FLOAT_EQ(p.prop.propagate_confidence(c.value, c.from, c.to, "", "r"), c.expected) << c.name;
    }
    // Stage 2's factor on its own is 0.70, and a stage value outside the known set falls back to
    // 1.
    EXPECT_FLOAT_EQ(ConfidencePropagator::get_stage_adjustment(S(2)), 0.70f);
    EXPECT_FLOAT_EQ(ConfidencePropagator::get_stage_adjustment(S(255)), 1.0f);
}

TEST(ConfidencePropagator, KeyedPropagationIsRecordedAndEmptyKeyIsNot) {
    PropagatorFixture p;
    // Propagation under the empty key still returns a value but leaves no history behind.
    p.prop.propagate_confidence(0.85f, ConfidenceStage::STAGE_1, ConfidenceStage::STAGE_3, "", "none");
    EXPECT_TRUE(p.prop.get_propagation_history("").empty());

    p.prop.propagate_confidence(0.85f, ConfidenceStage::STAGE_1, ConfidenceStage::STAGE_3, "cycle_1",
                                "Cross-engine coordination");
    // A keyed call stores one record holding the scaled result, the target stage, the clock's
    // current time, the key and the reason.
    auto h = p.prop.get_propagation_history("cycle_1");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].stage, ConfidenceStage::STAGE_3);
    EXPECT_FLOAT_EQ(h[0].value, 0.6f);
    EXPECT_EQ(h[0].timestamp_ns, p.clock.now_ns());
    EXPECT_EQ(h[0].key, "cycle_1");
    EXPECT_EQ(h[0].reason, "Cross-engine coordination");
    // History is kept per key, so another key sees nothing.
    EXPECT_TRUE(p.prop.get_propagation_history("other").empty());
}

TEST(ConfidencePropagator, EachKeyKeepsItsNewestHundredRecords) {
    PropagatorFixture p;
    // Writes 101 records into one key, with values 0.000 to 0.100 in steps of 0.001.
    for (int i = 0; i < 101; ++i) {
        ConfidenceRecord r;
        r.value = static_cast<float>(i) / 1000.0f;
        r.key = "k";
        p.prop.record_propagation("k", r);
    }
    // Only the newest 100 remain, so the first record (0.000) is dropped. The list runs oldest to
    // newest, from 0.001 to 0.1.
    auto h = p.prop.get_propagation_history("k");
    ASSERT_EQ(h.size(), 100u);
    EXPECT_FLOAT_EQ(h.front().value, 0.001f);
    EXPECT_FLOAT_EQ(h.back().value, 0.1f);

    // A record whose value is NaN is refused: it neither adds to an existing key nor creates a new
    // one.
    ConfidenceRecord bad;
    bad.value = kPropNaN;
    p.prop.record_propagation("k", bad);
    p.prop.record_propagation("fresh", bad);
    EXPECT_FLOAT_EQ(p.prop.get_propagation_history("k").back().value, 0.1f);
    EXPECT_TRUE(p.prop.get_propagation_history("fresh").empty());
}

TEST(ConfidencePropagator, AtMostAThousandKeysOldestLeavingFirst) {
    PropagatorFixture p;
    const auto key = [](int i) { return "orchestrator_cycle_" + std::to_string(i); };
    // Fills exactly 1000 keys, the most that history holds.
    for (int i = 0; i < 1000; ++i) {
        p.prop.propagate_confidence(0.5f, ConfidenceStage::STAGE_1, ConfidenceStage::STAGE_3, key(i), "c");
    }
    // Touching an old key adds to it without renewing its place.
    p.prop.propagate_confidence(0.5f, ConfidenceStage::STAGE_1, ConfidenceStage::STAGE_3, key(0), "c");
    // key(0) now has two records but stays first in eviction order, because order follows when a
    // key was first added, not when it was last used.
    EXPECT_EQ(p.prop.get_propagation_history(key(0)).size(), 2u);

    // A cleared key frees its place: the next new key evicts nothing.
    p.prop.clear_propagation_history(key(500));
    EXPECT_TRUE(p.prop.get_propagation_history(key(500)).empty());
    p.prop.propagate_confidence(0.5f, ConfidenceStage::STAGE_1, ConfidenceStage::STAGE_3, key(1000), "c");
    EXPECT_EQ(p.prop.get_propagation_history(key(0)).size(), 2u);

    // Then each new key pushes out the oldest.
    p.prop.propagate_confidence(0.5f, ConfidenceStage::STAGE_1, ConfidenceStage::STAGE_3, key(1001), "c");
    EXPECT_TRUE(p.prop.get_propagation_history(key(0)).empty());
    EXPECT_EQ(p.prop.get_propagation_history(key(1)).size(), 1u);
    // Adds 1998 more new keys. The 1000 keys present (1–499 and 501–1001) leave first, then
    // 1002–1999, so only 2000–2999 remain.
    for (int i = 1002; i < 3000; ++i) {
        p.prop.propagate_confidence(0.5f, ConfidenceStage::STAGE_1, ConfidenceStage::STAGE_3, key(i), "c");
    }
    EXPECT_TRUE(p.prop.get_propagation_history(key(1999)).empty());
    EXPECT_EQ(p.prop.get_propagation_history(key(2000)).size(), 1u);
    EXPECT_EQ(p.prop.get_propagation_history(key(2999)).size(), 1u);
    // A key evicted and then cleared is harmless.
    p.prop.clear_propagation_history(key(0));
    // One record gives uncertainty 0.1, so key 2999 is intact after clearing a key that was
    // already gone.
    EXPECT_FLOAT_EQ(p.prop.calculate_uncertainty(key(2999)), 0.1f);
}

TEST(ConfidencePropagator, DecayByWholeHoursFlooredAtTheMinimum) {
    struct Case {
        const char* name;
        float rate;
        float value;
        std::uint64_t last;  // relative to t; 0 means "last is 0"
        std::uint64_t now;   // relative to t
        float expected;
    };
    // An epoch-scale timestamp keeps the offsets well away from 0.
    const std::uint64_t t = 1'700'000'000'000'000'000ULL;
    // Expected values are value × (1 − rate)^whole_hours, floored at 0.1. For example 2.5 hours
    // count as 2, giving 0.8 × 0.95² = 0.722. A rate above 1 drives the value to the floor, and a
    // negative rate leaves it unchanged. A last time of 0, or one after now, means no decay. The
    // full uint64 span floors without overflowing.
    const Case cases[] = {
        {"under an hour", 0.05f, 0.8f, t, t + 59 * 60'000'000'000ULL, 0.8f},
        {"2.5 hours are 2", 0.05f, 0.8f, t, t + 5 * kPropHour / 2, 0.8f * 0.95f * 0.95f},
        {"exactly one hour", 0.05f, 0.8f, t, t + kPropHour, 0.76f},
        {"last is 0", 0.05f, 0.8f, 0, t, 0.8f},
        {"last in the future", 0.05f, 0.8f, t + 10 * kPropHour, t, 0.8f},
        {"long ago floors", 0.05f, 0.5f, t, t + 1000 * kPropHour, 0.1f},
        {"rate above 1 cannot go negative", 3.0f, 0.8f, t, t + 3 * kPropHour, 0.1f},
        {"negative rate cannot gain", -1.0f, 0.8f, t, t + 3 * kPropHour, 0.8f},
        {"NaN value floors", 0.05f, kPropNaN, t, t + 2 * kPropHour, 0.1f},
        {"maximum span", 0.05f, 0.8f, 1, UINT64_MAX, 0.1f},
    };
    for (const auto& c : cases) {
        PropagatorFixture p;
        ConfidenceDecayConfig config;
        // Only the rate changes; the minimum stays at its default of 0.1.
        config.decay_rate_per_hour = c.rate;
        p.prop.set_decay_config(config);
        EXPECT_NEAR(p.prop.apply_decay(c.value, c.last, c.now), c.expected, 1e-6) << c.name;
    }
}

TEST(ConfidencePropagator, ReinforcementAddsABoundedBoost) {
    struct Case {
        float value;
        float strength;
        float expected;
    };
    // Expected values fit value + 0.15 × strength, with the sum capped at 1: 0.5 + 0.075 = 0.575,
    // 0.2 + 0.15 = 0.35, and 0.9 plus any boost reaches 1. A negative or NaN strength adds
    // nothing, and a NaN value counts as 0, giving 0.15.
    const Case cases[] = {
        {0.9f, 2.0f, 1.0f}, {0.5f, -1.0f, 0.5f}, {0.5f, 0.5f, 0.575f},
        {0.2f, 1.0f, 0.35f}, {0.5f, kPropNaN, 0.5f}, {kPropNaN, 1.0f, 0.15f},
    };
    PropagatorFixture p;
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(p.prop.reinforce_confidence(c.value, c.strength), c.expected)
            << c.value << " " << c.strength;
    }
}

TEST(ConfidencePropagator, UncertaintyGrowsWithRecordsAndSpread) {
    PropagatorFixture p;
    const auto put = [&](const std::string& key, float v) {
        ConfidenceRecord r;
        r.value = v;
        p.prop.record_propagation(key, r);
    };
    // A key with no records reports 0.5.
    EXPECT_FLOAT_EQ(p.prop.calculate_uncertainty("unknown"), 0.5f);
    // Expected values fit 0.1 per record plus the spread of the values, capped at 1. One record
    // gives 0.1, ten identical records give 1.0, and twenty give 2.0 capped to 1.0. Values 0.2 and
    // 0.4 give 0.2 plus a population standard deviation of 0.1.
    put("one", 0.7f);
    EXPECT_FLOAT_EQ(p.prop.calculate_uncertainty("one"), 0.1f);
    for (int i = 0; i < 10; ++i) put("ten", 0.7f);
    EXPECT_FLOAT_EQ(p.prop.calculate_uncertainty("ten"), 1.0f);
    for (int i = 0; i < 20; ++i) put("twenty", 0.3f);
    EXPECT_FLOAT_EQ(p.prop.calculate_uncertainty("twenty"), 1.0f);
    put("spread", 0.2f);
    put("spread", 0.4f);
    EXPECT_NEAR(p.prop.calculate_uncertainty("spread"), 0.2f + 0.1f, 1e-6);
}

TEST(ConfidencePropagator, DecayConfigurationRoundTripsAndNonFiniteFieldsKeepTheirValue) {
    PropagatorFixture p;
    // Defaults are 5% decay per hour, minimum 0.1, boost 0.15, and a 24-hour window in
    // nanoseconds.
    const auto defaults = p.prop.get_decay_config();
    EXPECT_FLOAT_EQ(defaults.decay_rate_per_hour, 0.05f);
    EXPECT_FLOAT_EQ(defaults.minimum_confidence, 0.1f);
    EXPECT_FLOAT_EQ(defaults.reinforcement_boost, 0.15f);
    EXPECT_EQ(defaults.decay_window_ns, 86400000000000ULL);

    ConfidenceDecayConfig next{0.2f, 0.3f, 0.4f, 7 * kPropHour};
    p.prop.set_decay_config(next);
    auto got = p.prop.get_decay_config();
    EXPECT_FLOAT_EQ(got.decay_rate_per_hour, 0.2f);
    EXPECT_FLOAT_EQ(got.minimum_confidence, 0.3f);
    EXPECT_FLOAT_EQ(got.reinforcement_boost, 0.4f);
    EXPECT_EQ(got.decay_window_ns, 7 * kPropHour);
    // The new minimum of 0.3 now floors propagation: 0.1 × 0.6 / 0.85 ≈ 0.071 becomes 0.3.
    EXPECT_FLOAT_EQ(p.prop.propagate_confidence(0.1f, ConfidenceStage::STAGE_1, ConfidenceStage::STAGE_3, "", ""),
                    0.3f);

    // Each non-finite float is ignored and keeps its previous value, while the integer window is
    // stored as given, even at its maximum.
    p.prop.set_decay_config({kPropNaN, kPropInf, -kPropInf, UINT64_MAX});
    got = p.prop.get_decay_config();
    EXPECT_FLOAT_EQ(got.decay_rate_per_hour, 0.2f);
    EXPECT_FLOAT_EQ(got.minimum_confidence, 0.3f);
    EXPECT_FLOAT_EQ(got.reinforcement_boost, 0.4f);
    EXPECT_EQ(got.decay_window_ns, UINT64_MAX);

    // A minimum above 1 must not turn the clamp's bounds around.
    p.prop.set_decay_config({0.05f, 1.5f, 0.15f, kPropHour});
    // With a minimum of 1.5 the result is 1.0, the cap, rather than the minimum.
    EXPECT_FLOAT_EQ(p.prop.propagate_confidence(0.5f, ConfidenceStage::STAGE_1, ConfidenceStage::STAGE_3, "", ""),
                    1.0f);
}
