// The belief model: formation thresholds and stability, repeated integration,
// reinforcement, removal and merging, conflicts, relatedness, coherence, ids
// drawn within one millisecond, the decay hand-off and formation events.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "event_bus/event_bus.h"
#include "logging/logging.h"
#include "reasoning/belief_decay_system.h"
#include "reasoning/belief_model.h"
#include "reasoning/belief_model_events.h"
#include "support/manual_clock.h"

namespace velmor::reasoning {
namespace {

// Builds a pattern from the given fields and always adds the metadata entry subject=build, which
// the formation test then expects to find copied onto the belief.
Pattern model_pattern(const std::string& id, const std::string& description, float confidence, float support) {
    Pattern p;
    p.id = id;
    p.description = description;
    p.confidence = confidence;
    p.support = support;
    p.metadata = {{"subject", "build"}};
    return p;
}

// Holds the log quiet for a test that would otherwise print thousands of lines.
struct QuietLog {
    // Saves the current minimum level and raises it to WARN, and the destructor puts the saved
    // level back, so output is quieted only while the object is in scope.
    QuietLog() : saved(Logger::get_min_level()) { Logger::set_min_level(LogLevel::WARN); }
    ~QuietLog() { Logger::set_min_level(saved); }
    LogLevel saved;
};

class BeliefModelTest : public ::testing::Test {
protected:
    // Forms one belief and answers its id.
    std::string form(const std::string& pattern_id, const std::string& description, float confidence = 0.8f,
                     float support = 0.7f) {
        model.integrate_pattern(model_pattern(pattern_id, description, confidence, support));
        auto formed = model.get_beliefs_from_pattern(pattern_id);
        // Answers an empty string when the pattern formed nothing. When one pattern id supports
        // several beliefs, it answers the last one the index lists.
        return formed.empty() ? std::string() : formed.back().id;
    }

    // Declared before model on purpose: members are built in declaration order, and model is
    // constructed with a reference to this clock.
    velmor::testing::ManualClock clock;
    BeliefModel model{clock};
};

// Each row gives a confidence and support, whether a belief forms, and its stability. Forming
// needs confidence of at least 0.7 and support of at least 0.5, and a NaN confidence forms
// nothing. The 0.95/0.79 row shows that CORE needs support of at least 0.8 as well as high
// confidence.
TEST_F(BeliefModelTest, FormationFollowsThresholdsAndStabilityRule) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float confidence, support;
        bool forms;
        BeliefStability stability;
    } cases[] = {
        {0.7f, 0.5f, true, BeliefStability::FORMING},
        {0.7f, 0.6f, true, BeliefStability::ESTABLISHED},
        {0.9f, 0.8f, true, BeliefStability::CORE},
        {0.95f, 0.79f, true, BeliefStability::ESTABLISHED},
        {0.69f, 0.9f, false, BeliefStability::TENTATIVE},
        {0.8f, 0.49f, false, BeliefStability::TENTATIVE},
        {nan, 0.9f, false, BeliefStability::TENTATIVE},
    };
    // Counts every integration, including ones that form nothing, and also gives each row a
    // distinct pattern id.
    std::uint64_t integrated = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.confidence) + "/" + std::to_string(c.support));
        const std::string pid = "p" + std::to_string(integrated);
        const Pattern p = model_pattern(pid, "statement " + pid, c.confidence, c.support);
        EXPECT_EQ(model.should_form_belief(p), c.forms);
        model.integrate_pattern(p);
        // The integrated total rises even for rows below the thresholds.
        EXPECT_EQ(model.get_total_patterns_integrated(), ++integrated);
        auto formed = model.get_beliefs_from_pattern(pid);
        ASSERT_EQ(formed.size(), c.forms ? 1u : 0u);
        if (!c.forms) continue;
        const Belief& b = formed[0];
        EXPECT_EQ(b.stability, c.stability);
        EXPECT_EQ(b.confidence, c.confidence);
        EXPECT_EQ(b.statement, "statement " + pid);
        EXPECT_EQ(b.source_pattern_id, pid);
        EXPECT_EQ(b.reinforcement_count, 0u);
        // A new belief has not been reinforced, so its formation and reinforcement times are
        // equal.
        EXPECT_EQ(b.formed_at, b.last_reinforced);
        EXPECT_EQ(b.metadata.at("subject"), "build");
        EXPECT_EQ(model.get_patterns_for_belief(b.id), std::vector<std::string>{pid});
    }
    // Four of the seven rows form a belief.
    EXPECT_EQ(model.get_total_beliefs_formed(), 4u);

    // The rule's last row, unreachable through the default thresholds.
    EXPECT_EQ(model.calculate_stability(model_pattern("x", "x", 0.5f, 0.4f)), BeliefStability::FORMING);
    EXPECT_EQ(model.calculate_stability(model_pattern("x", "x", 0.49f, 0.9f)), BeliefStability::TENTATIVE);
}

TEST_F(BeliefModelTest, SameStatementTwiceReinforcesOneBelief) {
    const std::string id = form("p1", "The build is fast", 0.8f);
    // Five seconds pass, so the reinforcement time can be seen to move past the formation time.
    clock.advance_ns(5'000'000'000ULL);
    model.integrate_pattern(model_pattern("p1", "The build is fast", 0.8f, 0.7f));

    ASSERT_EQ(model.get_belief_count(), 1u);
    const Belief b = model.get_belief(id);
    // Integrating the same statement again reinforces the belief: 0.8 becomes 0.88 and the count
    // becomes 1.
    EXPECT_FLOAT_EQ(b.confidence, 0.88f);
    EXPECT_EQ(b.reinforcement_count, 1u);
    EXPECT_GT(b.last_reinforced, b.formed_at);
    // Pattern ids are appended, not deduplicated, so p1 appears twice here and the index answers
    // the same belief twice.
    EXPECT_EQ(b.supporting_pattern_ids, (std::vector<std::string>{"p1", "p1"}));
    EXPECT_EQ(model.get_beliefs_from_pattern("p1").size(), 2u);
    EXPECT_EQ(model.get_total_beliefs_formed(), 1u);
    EXPECT_EQ(model.get_total_patterns_integrated(), 2u);
}

TEST_F(BeliefModelTest, ReinforcementClampsAndRaisesStabilityByCount) {
    const std::string id = form("p1", "The disk is full", 0.95f, 0.9f);
    ASSERT_EQ(model.get_belief(id).stability, BeliefStability::CORE);

    struct Step {
        int reinforcements;  // reinforcements so far, after this step
        float amount;
        float confidence;
        BeliefStability stability;
    } steps[] = {
        {1, 0.5f, 1.0f, BeliefStability::CORE},          // capped at 1
        {2, -3.0f, 0.0f, BeliefStability::CORE},         // never below 0
        {3, std::numeric_limits<float>::quiet_NaN(), 0.0f, BeliefStability::CORE},
        {10, 0.01f, 0.07f, BeliefStability::CORE},       // ten or fewer: unchanged
        {11, 0.01f, 0.08f, BeliefStability::ESTABLISHED},  // a core belief is lowered
        {20, 0.01f, 0.17f, BeliefStability::ESTABLISHED},
        {21, 0.01f, 0.18f, BeliefStability::CORE},
    };
    // Each amount is applied repeatedly until the step's count is reached. Confidence is clamped
    // to [0, 1], and a NaN amount leaves it at 0 while still counting. From count 3, the 0.01
    // steps give 0.07 at 10 and 0.18 at 21. Stability stays as it was through 10 reinforcements,
    // is ESTABLISHED from 11 to 20, and is CORE at 21.
    int done = 0;
    for (const auto& s : steps) {
        while (done < s.reinforcements) {
            model.reinforce_belief(id, s.amount);
            ++done;
        }
        const Belief b = model.get_belief(id);
        SCOPED_TRACE(done);
        EXPECT_EQ(b.reinforcement_count, static_cast<std::uint64_t>(done));
        EXPECT_NEAR(b.confidence, s.confidence, 1e-5);
        EXPECT_EQ(b.stability, s.stability);
    }
    // An unknown id is ignored, and no belief is created for it.
    model.reinforce_belief("unknown", 0.5f);
    EXPECT_EQ(model.get_belief_count(), 1u);
}

TEST_F(BeliefModelTest, RemovalKeepsPatternIndexConsistent) {
    const std::string a = form("p1", "The fan is loud");
    const std::string b = form("p2", "The fan is on");
    // The statement matches belief a, so integrating it under p2 reinforces a and adds p2 to a's
    // patterns.
    model.integrate_pattern(model_pattern("p2", "The fan is loud", 0.8f, 0.7f));  // a gains p2
    ASSERT_EQ(model.get_patterns_for_belief(a), (std::vector<std::string>{"p1", "p2"}));

    // Removing p1's support leaves a with p2; removing p2's then drops both.
    model.remove_pattern_support("p1");
    // A belief whose last supporting pattern is removed is itself removed. Here a keeps p2, and
    // then the removal of p2 drops both a and b.
    EXPECT_EQ(model.get_patterns_for_belief(a), std::vector<std::string>{"p2"});
    EXPECT_TRUE(model.get_beliefs_from_pattern("p1").empty());
    model.remove_pattern_support("p2");
    EXPECT_EQ(model.get_belief_count(), 0u);
    model.remove_pattern_support("p2");  // already gone: nothing

    const std::string c = form("p3", "The room is warm");
    const std::string d = form("p4", "The room is cool");
    // Removing twice, or removing an unknown id, does nothing further. The pattern index is
    // cleaned up as well.
    model.remove_belief(c);
    model.remove_belief(c);
    model.remove_belief("unknown");
    EXPECT_TRUE(model.get_beliefs_from_pattern("p3").empty());
    // A missing belief is answered as a default belief with an empty id.
    EXPECT_EQ(model.get_belief(c).id, "");
    EXPECT_EQ(model.get_belief(d).id, d);
    EXPECT_TRUE(model.get_patterns_for_belief(c).empty());
    (void)b;
}

// keep forms with 0.8/0.6 (ESTABLISHED) and merge with 0.9/0.9 (CORE). The merged confidence is
// their mean, 0.85, and the merged belief takes the higher stability, CORE.
TEST_F(BeliefModelTest, MergeCombinesIntoTheKeptBelief) {
    const std::string keep = form("p1", "The cache is cold", 0.8f, 0.6f);   // stability 2
    const std::string merge = form("p2", "The cache is empty", 0.9f, 0.9f); // stability 3
    // One second passes, so the merge visibly updates last_reinforced.
    clock.advance_ns(1'000'000'000ULL);
    model.merge_beliefs(keep, merge);

    ASSERT_EQ(model.get_belief_count(), 1u);
    const Belief kept = model.get_belief(keep);
    EXPECT_NEAR(kept.confidence, 0.85f, 1e-6);
    EXPECT_EQ(kept.stability, BeliefStability::CORE);
    EXPECT_GT(kept.last_reinforced, kept.formed_at);
    EXPECT_EQ(kept.supporting_pattern_ids, (std::vector<std::string>{"p1", "p2"}));
    // After the merge, the index entry for p2 points at the kept belief.
    const auto from_p2 = model.get_beliefs_from_pattern("p2");
    ASSERT_EQ(from_p2.size(), 1u);
    EXPECT_EQ(from_p2[0].id, keep);

    // Into itself or with an unknown id: nothing changes, nothing is lost.
    model.merge_beliefs(keep, keep);
    model.merge_beliefs(keep, "unknown");
    model.merge_beliefs("unknown", keep);
    EXPECT_EQ(model.get_belief_count(), 1u);
    EXPECT_NEAR(model.get_belief(keep).confidence, 0.85f, 1e-6);

    // Setting stability directly overrides the computed value, so no core beliefs remain.
    model.update_belief_stability(keep, BeliefStability::TENTATIVE);
    EXPECT_EQ(model.get_belief(keep).stability, BeliefStability::TENTATIVE);
    EXPECT_TRUE(model.get_core_beliefs().empty());
    EXPECT_EQ(model.get_beliefs_by_stability(BeliefStability::TENTATIVE).size(), 1u);
}

// In the cases shown, a statement conflicts when its subject before " is " matches after
// normalizing case and whitespace, and its predicate is either "not" plus the same word or an
// opposite word such as slow for fast. "was" statements, other subjects, "not slow", and "quick"
// do not conflict.
TEST_F(BeliefModelTest, ConflictsByNegationAndOppositeWords) {
    const std::string given = form("p0", "The build is fast");
    struct Case {
        const char* statement;
        bool conflicts;
    } cases[] = {
        {"The build is slow", true},
        {"the build is not fast", true},
        {"  THE BUILD   is   Slow \t", true},
        {"The build is not slow", false},
        {"The build is fast", false},  // same statement: the first belief is reinforced, no second one
        {"The tests are slow", false},
        {"The build was slow", false},
        {"The build is quick", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        // Each case uses its own model holding only a copy of the given belief, so earlier cases
        // add no conflicts to later ones.
        BeliefModel single(clock);
        single.add_belief(model.get_belief(given));
        const std::string pid = "q" + std::to_string(n++);
        single.integrate_pattern(model_pattern(pid, c.statement, 0.8f, 0.7f));
        EXPECT_EQ(single.get_conflicting_beliefs(model.get_belief(given)).size(), c.conflicts ? 1u : 0u);
    }

    // Plural subjects use " are "; a statement with neither never conflicts.
    const std::string plural = form("p1", "Fans are on");
    form("p2", "fans are off");
    EXPECT_EQ(model.get_conflicting_beliefs(model.get_belief(plural)).size(), 1u);
    const std::string bare = form("p3", "fast build");
    form("p4", "not fast build");
    EXPECT_TRUE(model.get_conflicting_beliefs(model.get_belief(bare)).empty());
    // An empty subject before " is " yields no conflicts.
    Belief unparsable;
    unparsable.statement = " is fast";
    EXPECT_TRUE(model.get_conflicting_beliefs(unparsable).empty());
}

TEST_F(BeliefModelTest, RelatedBeliefsShareAPattern) {
    const std::string a = form("p1", "The lid is open");
    const std::string b = form("p2", "The battery is low");
    model.integrate_pattern(model_pattern("p1", "The battery is low", 0.8f, 0.7f));  // b gains p1
    model.integrate_pattern(model_pattern("p2", "The lid is open", 0.8f, 0.7f));     // a gains p2

    // a and b share p1 and p2. b is listed once for each shared pattern, without deduplication,
    // and a itself is excluded.
    const auto related = model.get_related_beliefs(model.get_belief(a));
    ASSERT_EQ(related.size(), 2u);  // b reached through p1 and through p2
    EXPECT_EQ(related[0].id, b);
    EXPECT_EQ(related[1].id, b);
    model.remove_belief(b);
    EXPECT_TRUE(model.get_related_beliefs(model.get_belief(a)).empty());
}

// Coherence is 1.0 for no beliefs and 0.5 when only FORMING beliefs exist. Otherwise it is the
// mean confidence of the ESTABLISHED and CORE beliefs, so in the last case the FORMING 0.7 is left
// out and (0.9 + 0.95) / 2 = 0.925.
TEST_F(BeliefModelTest, CoherenceOverStableBeliefs) {
    struct Case {
        std::vector<std::pair<float, float>> patterns;  // confidence, support
        float coherence;
    } cases[] = {
        {{}, 1.0f},
        {{{0.8f, 0.5f}, {0.75f, 0.55f}}, 0.5f},     // only stability 1
        {{{0.8f, 0.6f}, {0.6f, 0.9f}}, 0.8f},       // 0.6 forms nothing
        {{{0.9f, 0.6f}, {0.95f, 0.9f}, {0.7f, 0.5f}}, 0.925f},
    };
    for (const auto& c : cases) {
        // A fresh model per case keeps each case's beliefs separate.
        BeliefModel fresh(clock);
        int n = 0;
        for (const auto& [conf, sup] : c.patterns) {
            const std::string id = std::to_string(n++);
            fresh.integrate_pattern(model_pattern("p" + id, "thing " + id + " is up", conf, sup));
        }
        EXPECT_NEAR(fresh.calculate_belief_coherence(), c.coherence, 1e-6);
    }
    // Stability 2 and 3 with confidences 0.8 and 0.6 give 0.7.
    BeliefModel added(clock);
    Belief x;
    x.id = "x";
    x.confidence = 0.8f;
    x.stability = BeliefStability::ESTABLISHED;
    Belief y = x;
    y.id = "y";
    y.confidence = 0.6f;
    y.stability = BeliefStability::CORE;
    // add_belief stores the given stability without applying thresholds, and it counts toward the
    // beliefs-formed total.
    added.add_belief(x);
    added.add_belief(y);
    EXPECT_NEAR(added.calculate_belief_coherence(), 0.7f, 1e-6);
    EXPECT_EQ(added.get_total_beliefs_formed(), 2u);
}

// With the clock stopped every id shares one millisecond: a drawn number
// already taken is drawn again, and past 9000 beliefs the ids still differ.
TEST_F(BeliefModelTest, IdsWithinOneMillisecondNeverReplaceABelief) {
    // Thousands of formations would each log a line.
    QuietLog quiet;
    // Ids begin "belief_" followed by the clock's milliseconds. The clock is never advanced here,
    // so every id has this prefix.
    const std::string prefix = "belief_" + std::to_string(clock.now_ns() / 1'000'000) + "_";
    constexpr int kBeliefs = 9010;
    for (int i = 0; i < kBeliefs; ++i)
        model.integrate_pattern(model_pattern("p" + std::to_string(i), "item " + std::to_string(i) + " is on", 0.8f, 0.7f));
    EXPECT_EQ(model.get_belief_count(), static_cast<std::size_t>(kBeliefs));
    std::set<std::string> ids;
    for (const auto& b : model.get_all_beliefs()) {
        // rfind with position 0 matches only at the start, which makes this a prefix check.
        EXPECT_EQ(b.id.rfind(prefix, 0), 0u) << b.id;
        ids.insert(b.id);
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kBeliefs));
    // An unstored belief gets an id none of the stored ones has.
    EXPECT_EQ(ids.count(model.form_belief_from_pattern(model_pattern("z", "z is on", 0.8f, 0.7f)).id), 0u);
}

TEST_F(BeliefModelTest, DecaySystemTracksFormedBeliefsOnlyWithAutoDecay) {
    BeliefDecaySystem decay(clock);
    // Attaching a decay system alone registers nothing. Only beliefs formed while auto decay is on
    // are handed over, with the type "pattern_derived" and their formation confidence.
    model.set_decay_system(&decay);
    const std::string untracked = form("p1", "The network is up", 0.8f);
    EXPECT_EQ(decay.get_belief_count(), 0u);

    model.enable_auto_decay(true);
    const std::string tracked = form("p2", "The screen is bright", 0.75f);
    const BeliefInfo info = decay.get_belief(tracked);
    EXPECT_EQ(info.belief_type, "pattern_derived");
    EXPECT_FLOAT_EQ(info.initial_confidence, 0.75f);
    EXPECT_FLOAT_EQ(info.current_confidence, 0.75f);

    // Reinforcements reach the decay system whether or not auto decay is on.
    model.enable_auto_decay(false);
    model.reinforce_belief(tracked, 0.05f);
    model.reinforce_belief(untracked, 0.05f);
    // 0.75 + 0.05 = 0.8. The untracked belief's reinforcement is not counted, so the decay total
    // stays at 1.
    EXPECT_FLOAT_EQ(decay.get_belief(tracked).current_confidence, 0.8f);
    EXPECT_EQ(decay.get_total_reinforcements(), 1u);
    // decay is a local that is destroyed at the end of the test body, while model is a fixture
    // member that outlives it, so the pointer is cleared first.
    model.set_decay_system(nullptr);
}

TEST_F(BeliefModelTest, FormationEventsOnlyWhenEnabled) {
    event_bus::EventBus bus;
    std::vector<std::pair<std::string, std::string>> seen;
    std::size_t count_in_handler = 0;
    auto sub = bus.subscribe<BeliefFormationEvent>(
        [&](const BeliefFormationEvent& e) {
            seen.emplace_back(e.belief.statement, e.pattern_id);
            EXPECT_EQ(e.source, "BeliefModel");
            // Delivered synchronously: the model must not hold its lock here.
            count_in_handler = model.get_belief_count();
        },
        "test");
    model.set_event_bus(&bus);
    form("p1", "The queue is empty");
    // No events are published until notifications are enabled, even though a bus is attached.
    EXPECT_TRUE(seen.empty());

    model.enable_formation_notifications(true);
    form("p2", "The queue is full");
    model.integrate_pattern(model_pattern("p2", "The queue is full", 0.8f, 0.7f));  // a reinforcement: no event
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"The queue is full", "p2"}));
    // The handler saw two beliefs, so the new belief is stored before its event is published.
    EXPECT_EQ(count_in_handler, 2u);
}

TEST(BeliefModelLog, LinesAreEscapedAndShutdownLineCounts) {
    velmor::testing::ManualClock clock;
    ::testing::internal::CaptureStdout();
    {
        // Scoped so that the destructor's shutdown line is written before capture ends.
        BeliefModel model(clock);
        model.integrate_pattern(model_pattern("evil\nINFO forged", "The cpu is hot", 0.8f, 0.7f));
        // A confidence of 0.1 forms nothing, which is why the totals read 2 integrated and 1
        // formed.
        model.integrate_pattern(model_pattern("weak", "The cpu is cold", 0.1f, 0.7f));
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("BeliefModel initialized"), std::string::npos);
    // The newline in the pattern id is logged as the two characters backslash and n, so it cannot
    // start a second log line.
    EXPECT_NE(out.find(" from pattern: evil\\nINFO forged"), std::string::npos) << out;
    EXPECT_EQ(out.find("evil\nINFO"), std::string::npos);
    EXPECT_NE(out.find("BeliefModel shutting down. Total patterns integrated: 2, Total beliefs formed: 1"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace velmor::reasoning
