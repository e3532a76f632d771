// Priority scoring: the components and weighted score of each kind of
// happening, the alert at the threshold, the capped history, the interrupt
// test and the importance model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "event_bus/event_bus.h"
#include "perception/attention_engine.h"
#include "perception/attention_events.h"
#include "perception/importance_model.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor::attention {
namespace {

using ::testing::ElementsAre;
using velmor::testing::ManualClock;

struct AttentionScoring : ::testing::Test {
    ManualClock clock;
    event_bus::EventBus bus;
    AttentionEngine engine{bus, clock};
    std::vector<AttentionPriority> alerts;
    std::unique_ptr<event_bus::Subscription> sub = bus.subscribe<AttentionPriorityEvent>(
        [this](const AttentionPriorityEvent& e) { alerts.push_back(e.priority); }, "test");

    // Builds a ProcessSpawn "spawn" event whose source actor carries the given key string and
    // whose confidence is the given value.
    static normalization::UnifiedEvent event(const std::string& actor, float confidence = 1.0f) {
        normalization::UnifiedEvent e("test", event_bus::EventPriority::NORMAL);
        e.set_category(normalization::SemanticCategory::ProcessSpawn);
        e.set_operation("spawn");
        e.set_source_actor({0, actor, "sh", {}});
        e.confidence = confidence;
        return e;
    }
};

TEST_F(AttentionScoring, AnEventOfARareKindScoresBelowTheDefaultThreshold) {
    // With default weights 0.3, 0.25, 0.25 and 0.2, the score is 0.3 × 0.5 + 0.25 × 0 + 0.25 × 0.5
    // + 0.2 × 1.0 = 0.475, which raises no alert.
    const AttentionPriority p = engine.score_event(event("pid:4821"));
    // Ids start at 1 and rise by one with each scored record.
    EXPECT_EQ(p.id, 1u);
    EXPECT_EQ(p.target_type, 1);
    // The key "pid:4821" yields entity 4821.
    EXPECT_EQ(p.entity_id, 4821u);
    EXPECT_EQ(p.timestamp_ns, clock.now_ns());
    EXPECT_EQ(p.description, "Event: ProcessSpawn spawn");
    EXPECT_FLOAT_EQ(p.attention_score, 0.475f);
    EXPECT_THAT(p.contributing_factors, ElementsAre("novelty:0.500000", "uncertainty:0.000000",
                                                    "importance:0.500000", "time_sensitivity:1.000000"));
    EXPECT_FALSE(p.is_processed);
    EXPECT_EQ(p.processed_at_ns, 0u);

    EXPECT_TRUE(alerts.empty());
    ASSERT_EQ(engine.get_top_priorities(5).size(), 1u);
    ASSERT_EQ(engine.history().size(), 1u);
    EXPECT_EQ(engine.history()[0].description, p.description);

    // The event's uncertainty, a key the id rule refuses, and the next id.
    const AttentionPriority q = engine.score_event(event("abc", 0.25f));
    EXPECT_EQ(q.id, 2u);
    EXPECT_EQ(q.entity_id, 0u);
    // A confidence of 0.25 leaves 1 − 0.25 = 0.75 uncertainty.
    EXPECT_FLOAT_EQ(q.uncertainty, 0.75f);
}

TEST_F(AttentionScoring, BeliefUpdatesInvestigationsAndWorldChanges) {
    const AttentionPriority belief = engine.score_belief_update(7, 0.2f, 0.9f);
    EXPECT_EQ(belief.target_type, 2);
    EXPECT_EQ(belief.description, "Belief update: 7");
    EXPECT_NEAR(belief.novelty, 0.7f, 1e-6);
    EXPECT_NEAR(belief.uncertainty, 0.1f, 1e-6);
    EXPECT_FLOAT_EQ(belief.importance, 0.5f);
    EXPECT_FLOAT_EQ(belief.time_sensitivity, 1.0f);
    // A move from 0.2 to 0.9 gives novelty 0.7 and uncertainty 0.1, which totals 0.21 + 0.025 +
    // 0.125 + 0.2 = 0.56.
    EXPECT_NEAR(belief.attention_score, 0.3f * 0.7f + 0.25f * 0.1f + 0.25f * 0.5f + 0.2f * 1.0f, 1e-6);

    // A small change is less pressing, in either direction.
    EXPECT_FLOAT_EQ(engine.score_belief_update(8, 0.5f, 0.3f).time_sensitivity, 0.5f);

    const AttentionPriority result = engine.score_investigation_result(12);
    EXPECT_EQ(result.target_type, 3);
    EXPECT_EQ(result.description, "Investigation result: 12");
    // With default weights, an investigation result scores exactly zero.
    EXPECT_EQ(result.attention_score, 0.0f);

    const AttentionPriority change = engine.score_world_change(5, 2, 30);
    EXPECT_EQ(change.target_type, 4);
    EXPECT_EQ(change.description, "World change: entity 5 state 2 -> 30");
    EXPECT_FLOAT_EQ(change.novelty, 1.0f);
    // Novelty is capped at 1.0 for the change from 2 to 30, and with importance zero and no other
    // component the score is 0.3 × 1.0.
    EXPECT_FLOAT_EQ(change.attention_score, 0.3f);
    // Novelty follows the size of the change whatever its sign: from 4 down to 1 gives 0.3.
    EXPECT_FLOAT_EQ(engine.score_world_change(5, 4, 1).novelty, 0.3f);
    // The extremes of int: no overflow in the difference.
    const AttentionPriority extreme = engine.score_world_change(5, INT_MIN, INT_MAX);
    EXPECT_FLOAT_EQ(extreme.novelty, 1.0f);
    EXPECT_EQ(extreme.description, "World change: entity 5 state -2147483648 -> 2147483647");
}

TEST_F(AttentionScoring, AnImportanceModelSuppliesTheImportance) {
    ImportanceModel model;
    model.set_manual_importance(4821, 0.9f);
    engine.set_importance_model(&model);
    // The key "4821" has no "pid:" prefix yet still yields entity 4821, while the unknown entity
    // 99 falls back to the model's 0.5.
    EXPECT_FLOAT_EQ(engine.score_event(event("4821")).importance, 0.9f);
    EXPECT_FLOAT_EQ(engine.score_event(event("99")).importance, 0.5f);
    EXPECT_FLOAT_EQ(engine.score_world_change(4821, 0, 0).importance, 0.9f);
    engine.set_importance_model(nullptr);
    // Without a model, a world change gets importance 0.0, whereas an event gets 0.5.
    EXPECT_FLOAT_EQ(engine.score_world_change(4821, 0, 0).importance, 0.0f);
}

TEST_F(AttentionScoring, AScoreAtTheThresholdIsAnnouncedWithItsRecord) {
    engine.set_attention_weights(1.0f, 0.0f, 0.0f, 0.0f);
    engine.set_alert_threshold(0.5f);
    // With novelty as the only weight, a change of 4 scores 0.4, which is below 0.5, and a change
    // of 5 scores exactly 0.5, which is announced.
    engine.score_world_change(1, 0, 4);
    EXPECT_TRUE(alerts.empty());
    const AttentionPriority at = engine.score_world_change(2, 0, 5);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].id, at.id);
    EXPECT_EQ(alerts[0].description, at.description);

    // Publishing a record directly announces it again, whatever its score.
    engine.publish_priority_events(at);
    EXPECT_EQ(alerts.size(), 2u);
}

TEST_F(AttentionScoring, TheThousandAndFirstRecordDropsTheOldestFromTheHistoryOnly) {
    // This scores 1001 records with ids 1 to 1001.
    for (int i = 0; i < 1001; ++i) engine.score_investigation_result(i);
    const auto history = engine.history();
    ASSERT_EQ(history.size(), 1000u);
    // Only id 1 is dropped, and only from the history: the queue still returns all 1001.
    EXPECT_EQ(history.front().id, 2u);
    EXPECT_EQ(history.back().id, 1001u);
    EXPECT_EQ(engine.get_top_priorities(2000).size(), 1001u);
}

TEST_F(AttentionScoring, NonFiniteInputsCountAsZeroSoTheRecordStaysOrderedAndSavable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const AttentionPriority a = engine.score_belief_update(3, nan, 0.5f);
    // A NaN starting confidence gives zero novelty, and the 0.5 time sensitivity matches the one
    // for a small change.
    EXPECT_EQ(a.novelty, 0.0f);
    EXPECT_FLOAT_EQ(a.time_sensitivity, 0.5f);
    EXPECT_THAT(a.contributing_factors[0], "novelty:0.000000");
    const AttentionPriority b = engine.score_belief_update(4, 0.5f, inf);
    EXPECT_EQ(b.uncertainty, 0.0f);
    EXPECT_TRUE(std::isfinite(b.attention_score));
    // Novelty 1 and uncertainty 1 under weights of 3e38 each sum to 6e38, beyond the float range,
    // and the non-finite total is stored as 0.
    engine.set_attention_weights(3e38f, 3e38f, 0.0f, 0.0f);
    EXPECT_EQ(engine.score_belief_update(5, 1.0f, 0.0f).attention_score, 0.0f);

    velmor::testing::TempDir dir;
    const std::string path = dir.file("attention_history.json");
    ::testing::internal::CaptureStdout();
    // Saving and reloading the three records above succeeds despite the non-finite inputs, as the
    // load message counting 3 entries shows.
    engine.save_attention_history(path);
    engine.load_attention_history(path);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                ::testing::HasSubstr("Loaded 3 attention history entries from " + path));
}

struct InterruptCase {
    const char* name;
    // These are the five values copied into a bare AttentionPriority, together with the expected
    // answer from should_interrupt.
    float score, novelty, uncertainty, importance, time_sensitivity;
    bool interrupts;
};

// Prints only the case name in gtest failure messages.
void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class ShouldInterrupt : public AttentionScoring, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(ShouldInterrupt, Decides) {
    const InterruptCase& c = GetParam();
    AttentionPriority p;
    p.attention_score = c.score;
    p.novelty = c.novelty;
    p.uncertainty = c.uncertainty;
    p.importance = c.importance;
    p.time_sensitivity = c.time_sensitivity;
    EXPECT_EQ(engine.should_interrupt(p), c.interrupts);
}

const InterruptCase kInterruptCases[] = {
    {"HighScoreAndImportance", 0.9f, 0.2f, 0.3f, 0.75f, 0.65f, true},
    {"ImportanceNotAboveSevenTenths", 0.9f, 0.2f, 0.3f, 0.65f, 0.65f, false},
    {"OnlyOneStrongComponent", 0.9f, 0.2f, 0.3f, 0.75f, 0.6f, false},
    {"ImportantAndUrgent", 0.75f, 0.2f, 0.3f, 0.85f, 0.75f, true},
    {"ScoreBelowSevenTenths", 0.69f, 0.9f, 0.9f, 0.9f, 0.9f, false},
    {"NotTimeSensitive", 0.95f, 0.9f, 0.9f, 0.9f, 0.4f, false},
    {"StrongButNeitherRule", 0.8f, 0.9f, 0.9f, 0.65f, 0.65f, false},
};

// Each instance is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, ShouldInterrupt, ::testing::ValuesIn(kInterruptCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImportanceModelTest, StoresUnclampedDecaysToAFloorAndRefusesNonFinite) {
    ImportanceModel model;
    // An entity or relationship with no stored value gets 0.5.
    EXPECT_FLOAT_EQ(model.calculate_entity_importance(1), 0.5f);
    EXPECT_FLOAT_EQ(model.calculate_relationship_importance(1), 0.5f);
    model.set_manual_importance(1, 0.105f);
    model.set_manual_importance(2, 0.5f);
    model.set_manual_importance(3, 1.7f);
    EXPECT_FLOAT_EQ(model.calculate_entity_importance(3), 1.7f);

    model.decay_importance_over_time(0);
    // Each decay multiplies by 0.95, and the result is floored at 0.1: 0.105 × 0.95 = 0.09975
    // becomes 0.1, and 0.5 becomes 0.475.
    EXPECT_FLOAT_EQ(model.calculate_entity_importance(1), 0.1f);
    EXPECT_FLOAT_EQ(model.calculate_entity_importance(2), 0.475f);
    EXPECT_FLOAT_EQ(model.calculate_entity_importance(3), 1.7f * 0.95f);
    // Entity 4 was never stored, so decay leaves it at the 0.5 default.
    EXPECT_FLOAT_EQ(model.calculate_entity_importance(4), 0.5f);

    ::testing::internal::CaptureStdout();
    model.set_manual_importance(2, std::numeric_limits<float>::quiet_NaN());
    model.set_manual_importance(2, std::numeric_limits<float>::infinity());
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::HasSubstr("non-finite importance"));
    // Both non-finite values are refused with a message, and entity 2 keeps its decayed 0.475.
    EXPECT_FLOAT_EQ(model.calculate_entity_importance(2), 0.475f);
}

}  // namespace
}  // namespace velmor::attention
