/*
 * Exercises MetaLearningEngine against a manual clock, so every timestamp and window boundary is
 * fixed. The fixture records strategy changes and returns the ids the engine assigns. Tests then
 * evaluate or revert by those ids and check the derived figures: effectiveness, stability,
 * coverage and learning rate. They also check recommendations, rankings, the narrative text and
 * the newest-first event journal. Each test builds its own fixture, so no state carries between
 * tests, and ids restart at 1 in each.
 */
#include "intelligence/orchestration/meta_learning_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/manual_clock.h"

using velmor::intelligence::LearningStrategy;
using velmor::intelligence::MetaLearningEngine;
using velmor::intelligence::MetaLearningEvent;
using velmor::intelligence::StrategyRecord;

namespace {

// Fixed start instant for every fixture; kWeekNs is seven days of 86,400 seconds each, in
// nanoseconds, the width of the "recent" window.
constexpr std::uint64_t kMetaNow = 1'700'000'000'000'000'000ULL;
constexpr std::uint64_t kWeekNs = 604'800'000'000'000ULL;

// The clock must be declared before the engine: members are initialised in declaration order, and
// the engine is constructed from the clock.
struct MetaEngine {
    velmor::testing::ManualClock clock{kMetaNow};
    MetaLearningEngine engine{clock};

    // Builds a record with a fixed reason and default parameter and values, so tests state only
    // what they vary; it returns the id from record_strategy_change for later evaluate or revert
    // calls.
    std::uint64_t change(LearningStrategy s, const std::string& parameter = "threshold", double from = 0.5,
                         double to = 0.6) {
        StrategyRecord r;
        r.strategy = s;
        r.parameter = parameter;
        r.old_value = from;
        r.new_value = to;
        r.reason = "calibration drift";
        return engine.record_strategy_change(r);
    }

    // Sorting makes the result independent of the journal's newest-first order, so tests can count
    // types; 1000 is only an upper limit on how many events are read.
    std::vector<std::string> event_types() const {
        std::vector<std::string> out;
        for (const auto& e : engine.get_recent_events(1000)) out.push_back(e.event_type);
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

// With nothing recorded, effectiveness sits at the neutral 0.5 while stability is 1 and coverage
// and rate are 0. The weakest area falls back to CONFIDENCE_PROPAGATION with effect 1, and the
// narrative prints each fraction as a whole percent.
TEST(MetaLearningEngine, FreshEngineFigures) {
    MetaEngine fx;
    const auto m = fx.engine.get_quality_metrics();
    EXPECT_EQ(m.stability, 1.0);
    EXPECT_EQ(m.learning_rate, 0.0);
    EXPECT_EQ(m.coverage, 0.0);
    EXPECT_EQ(m.mean_accuracy_change, 0.0);
    EXPECT_EQ(m.total_strategies, 0u);
    EXPECT_EQ(m.total_events, 0u);
    EXPECT_EQ(fx.engine.get_learning_effectiveness(), 0.5);
    EXPECT_EQ(fx.engine.get_weakest_area(), "CONFIDENCE_PROPAGATION (avg effect: 1.000000)");
    EXPECT_TRUE(fx.engine.get_recommendations().empty());
    EXPECT_TRUE(fx.engine.get_most_effective(5).empty());
    EXPECT_EQ(fx.engine.get_learning_narrative(),
              "Learning Journey:\n"
              "  0 strategy changes made, 0 reverted.\n"
              "  Learning effectiveness: 0%\n"
              "  Parameter stability: 100%\n"
              "  Strategy coverage: 0%\n"
              "  Recent learning rate: 0%\n");
}

// A change logs one strategy_changed event whose context is the record's reason and whose related
// ids hold only the new record's id.
TEST(MetaLearningEngine, ChangeThenEvaluation) {
    MetaEngine fx;
    const auto id = fx.change(LearningStrategy::DECAY_RATE, "rate_per_hour", 0.05, 0.04);
    EXPECT_EQ(id, 1u);
    const auto change_events = fx.engine.get_recent_events(10);
    ASSERT_EQ(change_events.size(), 1u);
    EXPECT_EQ(change_events[0].event_type, "strategy_changed");
    EXPECT_EQ(change_events[0].description, "Changed DECAY_RATE parameter rate_per_hour from 0.050000 to 0.040000");
    EXPECT_EQ(change_events[0].context, "calibration drift");
    EXPECT_EQ(change_events[0].timestamp_ns, kMetaNow);
    EXPECT_EQ(change_events[0].related_ids, std::vector<std::uint64_t>{id});
    EXPECT_EQ(fx.engine.get_learning_effectiveness(), 0.5);  // nothing evaluated yet

    // Advancing the clock between change and evaluation shows that evaluated_at_ns is taken at
    // evaluation time, here kMetaNow + 1000.
    fx.clock.advance_ns(1000);
    fx.engine.evaluate_strategy(id, 0.02, 0.3, 40);
    // A single positive evaluation of 0.02 moves effectiveness from the neutral 0.5 to 1.0, and
    // that strategy becomes the weakest area, being the only one with an effect.
    EXPECT_EQ(fx.engine.get_learning_effectiveness(), 1.0);
    EXPECT_EQ(fx.engine.get_weakest_area(), "DECAY_RATE (avg effect: 0.020000)");
    const auto best = fx.engine.get_most_effective(5);
    ASSERT_EQ(best.size(), 1u);
    EXPECT_EQ(best[0].id, id);
    EXPECT_EQ(best[0].decisions_evaluated, 40u);
    EXPECT_DOUBLE_EQ(best[0].secondary_effect, 0.3);
    EXPECT_EQ(best[0].evaluated_at_ns, kMetaNow + 1000);

    const auto events = fx.engine.get_recent_events(10);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event_type, "strategy_improved");  // newest first
    EXPECT_EQ(events[0].description, "Strategy DECAY_RATE improved accuracy by 0.020000");
    EXPECT_EQ(events[0].context, "Evaluation over 40 decisions");
    EXPECT_DOUBLE_EQ(events[0].effect, 0.02);
    // The change's effect 0 is not positive: one of two recent events counts.
    EXPECT_EQ(fx.engine.calculate_learning_rate(), 0.5);
}

// Checks the boundaries of the improved/degraded wording. Zero, negative and NaN changes all read
// as degraded, and the magnitude is printed without a sign to six decimals. NaN is stored as a
// finite 0. A tiny positive 1e-7 still counts as improved although it prints as 0.000000.
TEST(MetaLearningEngine, EvaluationWordingAndUnknownIds) {
    struct Case {
        double accuracy_change;
        const char* type;
        const char* description;
    };
    const Case cases[] = {
        {0.0, "strategy_degraded", "Strategy PATTERN_THRESHOLD degraded accuracy by 0.000000"},
        {-0.125, "strategy_degraded", "Strategy PATTERN_THRESHOLD degraded accuracy by 0.125000"},
        {std::numeric_limits<double>::quiet_NaN(), "strategy_degraded",
         "Strategy PATTERN_THRESHOLD degraded accuracy by 0.000000"},
        {1e-7, "strategy_improved", "Strategy PATTERN_THRESHOLD improved accuracy by 0.000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        MetaEngine fx;
        const auto id = fx.change(LearningStrategy::PATTERN_THRESHOLD);
        fx.clock.advance_ns(1);
        fx.engine.evaluate_strategy(id, c.accuracy_change, 0.0, 3);
        const auto newest = fx.engine.get_recent_events(1);
        ASSERT_EQ(newest.size(), 1u);
        EXPECT_EQ(newest[0].event_type, c.type);
        EXPECT_EQ(newest[0].description, c.description);
        EXPECT_TRUE(std::isfinite(newest[0].effect));
        EXPECT_TRUE(std::isfinite(fx.engine.get_quality_metrics().mean_accuracy_change));
    }

    // Unknown id 7 on an empty engine: evaluate and revert do nothing and leave no journal entry.
    MetaEngine fx;
    fx.engine.evaluate_strategy(7, 0.5, 0.0, 1);
    fx.engine.revert_strategy(7);
    EXPECT_EQ(fx.engine.get_event_count(), 0u);
    EXPECT_EQ(fx.engine.get_strategy_count(), 0u);
}

// Reverting hides a record from recommendations, the weakest area and the rankings. The history
// still holds it flagged as reverted, and the metrics still average its effect: (-0.2 + 0.1) / 2 =
// -0.05. Stability 0.5 is one reverted record out of two.
TEST(MetaLearningEngine, RevertingTakesARecordOutOfTheRankingsOnly) {
    MetaEngine fx;
    const auto bad = fx.change(LearningStrategy::EVIDENCE_WEIGHTING, "weight");
    const auto good = fx.change(LearningStrategy::DECAY_RATE);
    fx.engine.evaluate_strategy(bad, -0.2, 0.0, 10);
    fx.engine.evaluate_strategy(good, 0.1, 0.0, 10);

    // The degrading strategy's mean of -0.2 is shown as 20% with the sign dropped. The recommended
    // parameter is always "general", not the record's own parameter, and confidence is a fixed
    // 0.7.
    ASSERT_EQ(fx.engine.get_recommendations().size(), 1u);
    const auto rec = fx.engine.get_recommendations()[0];
    EXPECT_EQ(rec.strategy, LearningStrategy::EVIDENCE_WEIGHTING);
    EXPECT_EQ(rec.parameter, "general");
    EXPECT_EQ(rec.reason, "This strategy has been degrading accuracy by 20.000000%. Consider reverting or adjusting.");
    EXPECT_DOUBLE_EQ(rec.confidence, 0.7);
    EXPECT_EQ(fx.engine.get_weakest_area(), "EVIDENCE_WEIGHTING (avg effect: -0.200000)");
    EXPECT_EQ(fx.engine.get_most_effective(5).size(), 2u);

    fx.engine.revert_strategy(bad);
    // The second revert of the same id adds a journal entry but not a second reverted count, as
    // reverted_strategies stays 1.
    fx.engine.revert_strategy(bad);  // again: still reverted, one more event
    EXPECT_TRUE(fx.engine.get_recommendations().empty());
    EXPECT_EQ(fx.engine.get_weakest_area(), "DECAY_RATE (avg effect: 0.100000)");
    const auto best = fx.engine.get_most_effective(5);
    ASSERT_EQ(best.size(), 1u);
    EXPECT_EQ(best[0].id, good);

    const auto history = fx.engine.get_strategy_history(LearningStrategy::EVIDENCE_WEIGHTING);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(history[0].reverted);
    const auto m = fx.engine.get_quality_metrics();
    EXPECT_NEAR(m.mean_accuracy_change, -0.05, 1e-12);
    EXPECT_EQ(m.reverted_strategies, 1u);
    EXPECT_DOUBLE_EQ(m.stability, 0.5);
    EXPECT_DOUBLE_EQ(fx.engine.get_learning_effectiveness(), 0.5);

    const auto types = fx.event_types();
    EXPECT_EQ(std::count(types.begin(), types.end(), "strategy_reverted"), 2);
    const auto newest = fx.engine.get_recent_events(1)[0];
    EXPECT_EQ(newest.description, "Reverted EVIDENCE_WEIGHTING parameter weight");
    EXPECT_EQ(newest.context, "Negative effect detected");
    // The revert event carries a fixed effect of -0.5, unrelated to the record's accuracy change
    // of -0.2.
    EXPECT_DOUBLE_EQ(newest.effect, -0.5);
}

// A recommendation needs the strategy's mean accuracy change over all its evaluated records to be
// strictly below -0.05. Exactly -0.05 is not enough, whether from one record or from averaging
// -0.3 and 0.2.
TEST(MetaLearningEngine, RecommendationThreshold) {
    struct Case {
        std::vector<double> changes;
        bool recommended;
    };
    const Case cases[] = {
        {{-0.05}, false},         // not below -0.05
        {{-0.051}, true},
        {{-0.3, 0.2}, false},     // mean -0.05
        {{-0.3, 0.1}, true},      // mean -0.1
    };
    for (const auto& c : cases) {
        MetaEngine fx;
        for (double change : c.changes) {
            // Every change is a fresh record of the same strategy, evaluated at once with its own
            // id, so the cases with two entries average two records.
            fx.engine.evaluate_strategy(fx.change(LearningStrategy::UNCERTAINTY_MODEL), change, 0.0, 1);
        }
        EXPECT_EQ(fx.engine.get_recommendations().size(), c.recommended ? 1u : 0u) << c.changes[0];
    }
}

// Ten records spread by i % 3 over the first three strategies give coverage 3 of 6, or 50%. Their
// mean (5 × 0.1 + 5 × -0.004) / 10 = 0.048 prints as 5%. The reversion warning appears with 4 of
// 10 reverted but not with 3.
TEST(MetaLearningEngine, NarrativeWarnsOnAHighReversionRate) {
    for (int reverted : {3, 4}) {
        MetaEngine fx;
        std::vector<std::uint64_t> ids;
        for (int i = 0; i < 10; ++i) ids.push_back(fx.change(static_cast<LearningStrategy>(i % 3)));
        for (int i = 0; i < 10; ++i) fx.engine.evaluate_strategy(ids[i], i < 5 ? 0.1 : -0.004, 0.0, 1);
        for (int i = 0; i < reverted; ++i) fx.engine.revert_strategy(ids[i]);
        const auto text = fx.engine.get_learning_narrative();
        const std::string warning = "  Warning: High reversion rate. Consider more conservative changes.\n";
        EXPECT_EQ(text.find(warning) != std::string::npos, reverted == 4) << text;
        EXPECT_NE(text.find("  10 strategy changes made, " + std::to_string(reverted) + " reverted.\n"),
                  std::string::npos);
        EXPECT_NE(text.find("  Strategy coverage: 50%\n"), std::string::npos);  // 3 of 6
        EXPECT_NE(text.find("  Learning effectiveness: 5%\n"), std::string::npos);  // mean 0.048
    }
    // build_narrative works from metrics alone. Here 0.125 rounds up to 13% and 0.666 to 67%, and
    // -0.4% becomes 0% with no minus sign.
    velmor::intelligence::LearningQualityMetrics m;
    m.mean_accuracy_change = -0.004;  // rounds to 0, written without a sign
    m.stability = 0.125;
    m.learning_rate = 0.666;
    const auto text = MetaLearningEngine::build_narrative(m);
    EXPECT_NE(text.find("  Learning effectiveness: 0%\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  Parameter stability: 13%\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  Recent learning rate: 67%\n"), std::string::npos) << text;
}

// Each case holds a single event with positive effect. Its age is measured from the clock, and it
// counts as recent only while the age is below a full week. An event exactly seven days old falls
// outside, and the rate comes out 0.5 rather than 1.
TEST(MetaLearningEngine, RecentMeansTheLastSevenDays) {
    struct Case {
        const char* name;
        std::uint64_t stamp;
        double expected_rate;  // one positive event alone
    };
    const Case cases[] = {
        {"now", kMetaNow, 1.0},
        {"seven days less 1 ns ago", kMetaNow - (kWeekNs - 1), 1.0},
        {"seven days ago", kMetaNow - kWeekNs, 0.5},
        // A stamp ahead of the clock is age 0, not a wrapped age.
        {"in the future", kMetaNow + 3600'000'000'000ULL, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MetaEngine fx;
        MetaLearningEvent e;
        e.event_type = "calibration_check";
        e.effect = 0.3;
        e.timestamp_ns = c.stamp;
        fx.engine.record_event(e);
        EXPECT_EQ(fx.engine.calculate_learning_rate(), c.expected_rate);
    }
}

// record_event assigns its own sequential id, ignoring the caller's. A zero timestamp takes the
// clock's time, while a given stamp is kept. An infinite effect is stored as 0.
TEST(MetaLearningEngine, RecordedEventsAreStampedAndNewestFirst) {
    MetaEngine fx;
    MetaLearningEvent e;
    e.id = 99;  // overwritten
    e.event_type = "calibration_loop";
    const auto first = fx.engine.record_event(e);
    fx.clock.advance_ns(10);
    const auto second = fx.engine.record_event(e);
    e.timestamp_ns = kMetaNow - 5;
    e.effect = std::numeric_limits<double>::infinity();
    const auto third = fx.engine.record_event(e);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(third, 3u);

    // The journal is ordered by timestamp, not by insertion: the third event, stamped 5 ns before
    // kMetaNow, sorts after the first.
    const auto events = fx.engine.get_recent_events(10);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].id, second);
    EXPECT_EQ(events[0].timestamp_ns, kMetaNow + 10);
    EXPECT_EQ(events[1].id, first);
    EXPECT_EQ(events[2].id, third);
    EXPECT_EQ(events[2].timestamp_ns, kMetaNow - 5);
    EXPECT_EQ(events[2].effect, 0.0);
    EXPECT_EQ(fx.engine.get_recent_events(1).size(), 1u);
    EXPECT_TRUE(fx.engine.get_recent_events(0).empty());
}

// Strategy history lists one strategy's records newest first and keeps a caller-supplied
// changed_at_ns. Non-finite old and new values are stored as 0.
TEST(MetaLearningEngine, StrategyHistoryAndCoverage) {
    MetaEngine fx;
    StrategyRecord given;
    given.strategy = LearningStrategy::DECAY_RATE;
    given.id = 500;  // overwritten
    given.changed_at_ns = kMetaNow - 100;
    given.old_value = std::numeric_limits<double>::quiet_NaN();
    given.new_value = -std::numeric_limits<double>::infinity();
    const auto older = fx.engine.record_strategy_change(given);
    const auto newer = fx.change(LearningStrategy::DECAY_RATE);
    fx.change(LearningStrategy::PATTERN_THRESHOLD);

    const auto history = fx.engine.get_strategy_history(LearningStrategy::DECAY_RATE);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].id, newer);
    EXPECT_EQ(history[1].id, older);
    EXPECT_EQ(history[1].changed_at_ns, kMetaNow - 100);
    EXPECT_EQ(history[1].old_value, 0.0);
    EXPECT_EQ(history[1].new_value, 0.0);
    EXPECT_TRUE(fx.engine.get_strategy_history(LearningStrategy::INVESTIGATION_PRIORITY).empty());

    // Only DECAY_RATE and PATTERN_THRESHOLD have records so far, so coverage is 2 of the six known
    // strategies.
    EXPECT_DOUBLE_EQ(fx.engine.get_quality_metrics().coverage, 2.0 / 6.0);
    for (int s = 0; s < 6; ++s) fx.change(static_cast<LearningStrategy>(s));
    fx.change(static_cast<LearningStrategy>(42));  // not one of the six
    // After all six known strategies plus the unknown value 42 are recorded, coverage is exactly
    // 1: the unknown value does not push it past six of six.
    EXPECT_DOUBLE_EQ(fx.engine.get_quality_metrics().coverage, 1.0);
    EXPECT_STREQ(velmor::intelligence::learning_strategy_to_string(static_cast<LearningStrategy>(42)), "UNKNOWN");
    EXPECT_STREQ(velmor::intelligence::learning_strategy_to_string(LearningStrategy::INVESTIGATION_PRIORITY),
                 "INVESTIGATION_PRIORITY");
}

// Both stores drop their oldest entries first. After cap + 5 changes, records 1 to 5 are gone, and
// the journal, one entry per change, is full at kMaxEvents.
TEST(MetaLearningEngine, HistoriesAreBoundedOldestFirst) {
    MetaEngine fx;
    const std::size_t cap = MetaLearningEngine::kMaxStrategyRecords;
    for (std::size_t i = 0; i < cap + 5; ++i) fx.change(LearningStrategy::DECAY_RATE);
    EXPECT_EQ(fx.engine.get_strategy_count(), cap);
    EXPECT_EQ(fx.engine.get_event_count(), MetaLearningEngine::kMaxEvents);

    // Record 1 is gone: evaluating it changes nothing, not even the journal.
    fx.engine.evaluate_strategy(1, 0.5, 0.0, 1);
    EXPECT_TRUE(fx.engine.get_most_effective(1).empty());
    // Record 6 is the oldest one still held, so its evaluation lands and it becomes the only
    // ranked record.
    fx.engine.evaluate_strategy(6, 0.5, 0.0, 1);
    ASSERT_EQ(fx.engine.get_most_effective(1).size(), 1u);
    EXPECT_EQ(fx.engine.get_most_effective(1)[0].id, 6u);

    // The journal keeps the newest events: the oldest change events left.
    const auto all = fx.engine.get_recent_events(MetaLearningEngine::kMaxEvents);
    // Every change event carries kMetaNow because this clock never advances, so the oldest
    // survivor is found by the smallest id rather than by timestamp.
    const auto oldest =
        std::min_element(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    EXPECT_EQ(oldest->id, 7u);  // 10,005 change events and one evaluation: ids 1..6 left
}
