/*
 * Checks GoalEngine on a manual clock. The cases cover how creation overrides some fields and
 * keeps others, and expiry that begins only once the clock passes it and saturates at the top of
 * the range. They also cover clamped progress, relevance, the three influence sums, evaluation
 * through an installed satisfaction callback, renewal, pruning, the cap on held goals, log
 * escaping and name conversion. A goal counts as live when it is neither satisfied nor expired.
 * Most queries and sums skip goals that are not live, while total counts include them. Ids start
 * at 1, rise by one and are never reused, and 0 marks a refused creation.
 */
#include "intelligence/orchestration/goal_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "support/manual_clock.h"

using velmor::intelligence::Goal;
using velmor::intelligence::GoalEngine;
using velmor::intelligence::GoalSource;
using velmor::intelligence::GoalType;
using velmor::testing::ManualClock;

namespace {

// Default lifetime of a new goal: one day in nanoseconds.
constexpr std::uint64_t kGoalDay = 86400000000000ULL;
// One second in nanoseconds, used for renewal lengths.
constexpr std::uint64_t kGoalSecond = 1000000000ULL;

// Builds a goal with only the fields the engine matches on; priority defaults to 1 and type to
// MONITORING.
Goal make_goal(std::vector<std::uint64_t> entities, std::vector<std::uint64_t> domains, float priority = 1.0f,
          GoalType type = GoalType::MONITORING) {
    Goal g;
    g.objective = "watch";
    g.type = type;
    g.entity_ids = std::move(entities);
    g.domain_ids = std::move(domains);
    g.priority = priority;
    return g;
}

// The clock is declared first, so it is built before the engine that is constructed from it.
struct GoalFixture {
    ManualClock clock;
    GoalEngine engine{clock};
};

}  // namespace

TEST(GoalEngine, CreateAssignsIdsStampsTimesAndResetsState) {
    GoalFixture e;
    Goal g = make_goal({1}, {2});
    // create_goal overwrites the caller's id, satisfaction, satisfied time and progress; context
    // and extra_id pass through unchanged.
    g.id = 77;
    g.is_satisfied = true;
    g.satisfied_at_ns = 5;
    g.progress = 0.7f;
    g.context = "kept";
    g.extra_id = 9;
    const auto id = e.engine.create_goal(g);
    // Ids count from 1 in each engine.
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(e.engine.create_goal(make_goal({}, {})), 2u);

    const auto stored = e.engine.get_goal(1);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->id, 1u);
    EXPECT_EQ(stored->created_at_ns, e.clock.now_ns());
    // With no expiry given, expiry is the creation time plus one day.
    EXPECT_EQ(stored->expires_at_ns, e.clock.now_ns() + kGoalDay);
    EXPECT_FALSE(stored->is_satisfied);
    EXPECT_EQ(stored->satisfied_at_ns, 0u);
    EXPECT_EQ(stored->progress, 0.0f);
    EXPECT_EQ(stored->context, "kept");
    EXPECT_EQ(stored->extra_id, 9u);
    EXPECT_FALSE(e.engine.get_goal(3));

    // A past creation time without an expiry may already be expired; an
    // expiry given by the caller is kept.
    Goal old = make_goal({}, {});
    // Created two days ago, the goal expires one day ago and so is expired from the start.
    old.created_at_ns = e.clock.now_ns() - 2 * kGoalDay;
    const auto old_id = e.engine.create_goal(old);
    EXPECT_EQ(e.engine.get_goal(old_id)->expires_at_ns, e.clock.now_ns() - kGoalDay);
    EXPECT_TRUE(e.engine.is_goal_expired(*e.engine.get_goal(old_id)));
    Goal given = make_goal({}, {});
    given.expires_at_ns = e.clock.now_ns() + 5;
    EXPECT_EQ(e.engine.get_goal(e.engine.create_goal(given))->expires_at_ns, e.clock.now_ns() + 5);

    // Near the end of the range the expiry saturates instead of wrapping
    // into the past.
    Goal late = make_goal({}, {});
    // Ten below the maximum plus one day would wrap; instead the expiry is held at the maximum,
    // and the goal never counts as expired.
    late.created_at_ns = std::numeric_limits<std::uint64_t>::max() - 10;
    const auto late_id = e.engine.create_goal(late);
    EXPECT_EQ(e.engine.get_goal(late_id)->expires_at_ns, std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(e.engine.is_goal_expired(*e.engine.get_goal(late_id)));
}

TEST(GoalEngine, ExpiryBoundaryAndCounts) {
    GoalFixture e;
    Goal g = make_goal({}, {});
    g.expires_at_ns = e.clock.now_ns() + 100;
    const auto id = e.engine.create_goal(g);
    const auto satisfied = e.engine.create_goal(make_goal({}, {}));
    e.engine.mark_goal_satisfied(satisfied);
    Goal never = make_goal({}, {});
    const auto never_id = e.engine.create_goal(never);
    Goal forever = *e.engine.get_goal(never_id);
    forever.expires_at_ns = 0;  // only update_goal can make a goal that never expires
    e.engine.update_goal(forever);

    e.clock.advance_ns(100);  // expiry equals now: still active
    EXPECT_FALSE(e.engine.is_goal_expired(*e.engine.get_goal(id)));
    // Two are active: the timed goal and the one with expiry 0. The satisfied goal is excluded.
    EXPECT_EQ(e.engine.get_active_goal_count(), 2u);
    e.clock.advance_ns(1);
    EXPECT_TRUE(e.engine.is_goal_expired(*e.engine.get_goal(id)));
    // One nanosecond past its expiry the timed goal drops out, while the total count still
    // includes it and the satisfied goal.
    EXPECT_EQ(e.engine.get_active_goal_count(), 1u);
    EXPECT_EQ(e.engine.get_goal_count(), 3u);
    EXPECT_EQ(e.engine.get_satisfied_goal_count(), 1u);
    const auto active = e.engine.get_active_goals();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].id, never_id);

    e.clock.advance_ns(10 * kGoalDay);
    // Expiry 0 means never, even ten days later.
    EXPECT_FALSE(e.engine.is_goal_expired(*e.engine.get_goal(never_id)));
}

// Progress is clamped to [0, 1] and logged with six decimals; even reaching 1 does not mark the
// goal satisfied.
TEST(GoalEngine, ProgressIsClampedAndNeverSatisfies) {
    struct Case {
        float input;
        float stored;
        const char* logged;
    };
    const Case cases[] = {
        {1.7f, 1.0f, "progress to 1.000000"},
        {-0.2f, 0.0f, "progress to 0.000000"},
        {0.25f, 0.25f, "progress to 0.250000"},
        {std::numeric_limits<float>::infinity(), 1.0f, "progress to 1.000000"},
    };
    for (const auto& c : cases) {
        GoalFixture e;
        const auto id = e.engine.create_goal(make_goal({}, {}));
        testing::internal::CaptureStdout();
        e.engine.update_goal_progress(id, c.input);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(e.engine.get_goal(id)->progress, c.stored) << c.input;
        EXPECT_NE(out.find("Updated goal 1 " + std::string(c.logged)), std::string::npos) << out;
        EXPECT_FALSE(e.engine.check_goal_satisfied(id));
    }
    GoalFixture e;
    const auto id = e.engine.create_goal(make_goal({}, {}));
    e.engine.update_goal_progress(id, 0.4f);
    // A NaN update is ignored, leaving the previous 0.4.
    e.engine.update_goal_progress(id, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(e.engine.get_goal(id)->progress, 0.4f);
    e.engine.update_goal_progress(99, 0.5f);  // unknown: nothing
    EXPECT_EQ(e.engine.get_goal_count(), 1u);
}

// Relevance is 0.8 when both entity and domain match, 0.5 for the entity alone, 0.3 for the domain
// alone, and 0 for neither or for an unknown goal id.
TEST(GoalEngine, RelevanceOfEntityAndDomainMatches) {
    GoalFixture e;
    const auto both = e.engine.create_goal(make_goal({10}, {20}));
    struct Case {
        std::uint64_t entity;
        std::uint64_t domain;
        float relevance;
    };
    for (const Case c : {Case{10, 20, 0.8f}, Case{10, 99, 0.5f}, Case{99, 20, 0.3f}, Case{99, 99, 0.0f}}) {
        EXPECT_FLOAT_EQ(e.engine.calculate_goal_relevance(both, c.entity, c.domain), c.relevance)
            << c.entity << "/" << c.domain;
    }
    EXPECT_EQ(e.engine.calculate_goal_relevance(12345, 10, 20), 0.0f);
}

// At priority 1, each live goal adds relevance × 0.3 to attention. It also adds 0.4 to the
// investigation sum of a domain it lists and 0.3 to the prediction sum of an entity it lists.
TEST(GoalEngine, InfluencesSumOverLiveGoals) {
    GoalFixture e;
    const auto a = e.engine.create_goal(make_goal({10}, {20}, 1.0f));
    const auto b = e.engine.create_goal(make_goal({10}, {20}, 1.0f));
    // 2 × 0.8 × 1 × 0.3 in single precision with a fused multiply-add.
    const float expected = std::fma(0.8f, 0.3f, std::fma(0.8f, 0.3f, 0.0f));
    // EXPECT_EQ compares bit for bit, so changing the order or precision of the engine's
    // accumulation fails here even while the next line still passes.
    EXPECT_EQ(e.engine.calculate_attention_influence(10, 20), expected);
    EXPECT_FLOAT_EQ(expected, 0.48f);
    EXPECT_FLOAT_EQ(e.engine.calculate_investigation_influence(20), 0.8f);
    EXPECT_FLOAT_EQ(e.engine.calculate_prediction_influence(10), 0.6f);
    // The entity match alone makes both goals relevant; the result is sorted so the check ignores
    // return order.
    auto relevant = e.engine.get_relevant_goals(10, 99);
    std::sort(relevant.begin(), relevant.end());
    EXPECT_EQ(relevant, (std::vector<std::uint64_t>{a, b}));

    // Satisfied and expired goals drop out; an unrelated id finds nothing.
    e.engine.mark_goal_satisfied(a);
    Goal expiring = make_goal({10}, {20}, 1.0f);
    expiring.expires_at_ns = e.clock.now_ns() + 1;
    e.engine.create_goal(expiring);
    e.clock.advance_ns(2);
    // Only b remains live: 0.24, 0.4 and 0.3.
    EXPECT_FLOAT_EQ(e.engine.calculate_attention_influence(10, 20), 0.24f);
    EXPECT_FLOAT_EQ(e.engine.calculate_investigation_influence(20), 0.4f);
    EXPECT_FLOAT_EQ(e.engine.calculate_prediction_influence(10), 0.3f);
    EXPECT_EQ(e.engine.calculate_attention_influence(1, 2), 0.0f);
    EXPECT_EQ(e.engine.get_relevant_goals(10, 20), (std::vector<std::uint64_t>{b}));

    // Capped at 1 above; no floor below.
    for (int i = 0; i < 5; ++i) e.engine.create_goal(make_goal({10}, {20}, 3.0f));
    // Five goals at priority 3 push each sum far above 1, and each is capped at exactly 1.
    EXPECT_FLOAT_EQ(e.engine.calculate_attention_influence(10, 20), 1.0f);
    EXPECT_FLOAT_EQ(e.engine.calculate_investigation_influence(20), 1.0f);
    EXPECT_FLOAT_EQ(e.engine.calculate_prediction_influence(10), 1.0f);
    GoalFixture n;
    n.engine.create_goal(make_goal({10}, {20}, -1.0f));
    // Priority −1 traces to 0.8 × −1 × 0.3 = −0.24 and to −0.4.
    EXPECT_FLOAT_EQ(n.engine.calculate_attention_influence(10, 20), -0.24f);
    EXPECT_FLOAT_EQ(n.engine.calculate_investigation_influence(20), -0.4f);
}

// A NaN or infinite priority is stored as 0 on create and on update, and a NaN progress as 0 on
// update, so such a goal adds nothing to any influence.
TEST(GoalEngine, NonFinitePriorityIsStoredAsZero) {
    GoalFixture e;
    const auto id = e.engine.create_goal(make_goal({10}, {20}, std::numeric_limits<float>::quiet_NaN()));
    EXPECT_EQ(e.engine.get_goal(id)->priority, 0.0f);
    Goal g = *e.engine.get_goal(id);
    g.priority = std::numeric_limits<float>::infinity();
    g.progress = std::numeric_limits<float>::quiet_NaN();
    e.engine.update_goal(g);
    EXPECT_EQ(e.engine.get_goal(id)->priority, 0.0f);
    EXPECT_EQ(e.engine.get_goal(id)->progress, 0.0f);
    EXPECT_EQ(e.engine.calculate_attention_influence(10, 20), 0.0f);
}

// The callback is asked only about live goals. A true answer marks the goal satisfied, sets its
// progress to 1 and stamps the current time.
TEST(GoalEngine, EvaluationAsksTheTestOnlyForLiveGoals) {
    GoalFixture e;
    const auto live = e.engine.create_goal(make_goal({}, {}));
    const auto refused = e.engine.create_goal(make_goal({}, {}));
    const auto done = e.engine.create_goal(make_goal({}, {}));
    Goal expiring = make_goal({}, {});
    expiring.expires_at_ns = e.clock.now_ns() + 1;
    const auto expired = e.engine.create_goal(expiring);
    e.engine.mark_goal_satisfied(done);
    e.clock.advance_ns(5);

    e.engine.evaluate_goals();  // no test installed: nothing changes
    EXPECT_EQ(e.engine.get_satisfied_goal_count(), 1u);

    std::vector<std::uint64_t> asked;
    e.engine.set_satisfaction_check([&](std::uint64_t id) {
        asked.push_back(id);
        // Every goal except refused passes.
        return id != refused;
    });
    e.engine.evaluate_goals();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{live, refused}));
    EXPECT_TRUE(e.engine.check_goal_satisfied(live));
    EXPECT_FALSE(e.engine.check_goal_satisfied(refused));
    EXPECT_FALSE(e.engine.check_goal_satisfied(expired));
    EXPECT_EQ(e.engine.get_goal(live)->progress, 1.0f);
    EXPECT_EQ(e.engine.get_goal(live)->satisfied_at_ns, e.clock.now_ns());
    // An unknown id reads as not satisfied.
    EXPECT_FALSE(e.engine.check_goal_satisfied(999));

    // A test that deletes goals while they are evaluated does not upset the walk.
    e.engine.set_satisfaction_check([&](std::uint64_t id) {
        e.engine.delete_goal(id);
        return false;
    });
    e.engine.evaluate_goals();
    // refused was still live, so the callback was asked about it and deleted it.
    EXPECT_FALSE(e.engine.get_goal(refused));
}

// Renewal clears satisfaction, keeps progress and sets expiry to now plus the length. The log
// shows whole seconds, so 90 s plus 5 ns prints as 90.
TEST(GoalEngine, RenewalAndPruning) {
    GoalFixture e;
    const auto id = e.engine.create_goal(make_goal({}, {}));
    e.engine.mark_goal_satisfied(id);
    testing::internal::CaptureStdout();
    e.engine.renew_goal(id, 90 * kGoalSecond + 5);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Renewed goal 1 for 90 seconds"), std::string::npos) << out;
    auto g = *e.engine.get_goal(id);
    EXPECT_FALSE(g.is_satisfied);
    EXPECT_EQ(g.satisfied_at_ns, 0u);
    EXPECT_EQ(g.progress, 1.0f);
    EXPECT_EQ(g.expires_at_ns, e.clock.now_ns() + 90 * kGoalSecond + 5);
    EXPECT_EQ(e.engine.get_active_goal_count(), 1u);
    // A length at the maximum saturates instead of wrapping.
    e.engine.renew_goal(id, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(e.engine.get_goal(id)->expires_at_ns, std::numeric_limits<std::uint64_t>::max());
    e.engine.renew_goal(42, kGoalSecond);  // unknown: nothing

    // Two expired (one satisfied), one live.
    GoalFixture p;
    // Both goals built from this expire one nanosecond after now.
    Goal short_lived = make_goal({}, {});
    short_lived.expires_at_ns = p.clock.now_ns() + 1;
    const auto a = p.engine.create_goal(short_lived);
    const auto b = p.engine.create_goal(short_lived);
    const auto keep = p.engine.create_goal(make_goal({}, {}));
    p.engine.mark_goal_satisfied(b);
    testing::internal::CaptureStdout();
    p.engine.prune_expired_goals();  // nothing expired yet: no line
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    p.clock.advance_ns(2);
    testing::internal::CaptureStdout();
    // Pruning deletes expired goals whether satisfied or not, logging each deletion and then the
    // total.
    p.engine.prune_expired_goals();
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Deleted goal " + std::to_string(a)), std::string::npos);
    EXPECT_NE(out.find("Deleted goal " + std::to_string(b)), std::string::npos);
    EXPECT_NE(out.find("Pruned 2 expired goals"), std::string::npos);
    EXPECT_EQ(p.engine.get_goal_count(), 1u);
    EXPECT_TRUE(p.engine.get_goal(keep));
}

// Once kMaxGoals are held, creation drops expired goals to make room and returns 0 if there are
// none. The refusal warning prints once across all three refusals in the same instant.
TEST(GoalEngine, AFullMapLetsExpiredGoalsGoThenRefusesWithOneWarning) {
    GoalFixture e;
    Goal short_lived = make_goal({}, {});
    short_lived.expires_at_ns = e.clock.now_ns() + 1;
    testing::internal::CaptureStdout();
    e.engine.create_goal(short_lived);
    // Fills the engine to its cap behind the short-lived goal.
    for (std::size_t i = 1; i < GoalEngine::kMaxGoals; ++i) e.engine.create_goal(make_goal({}, {}));
    ASSERT_EQ(e.engine.get_goal_count(), GoalEngine::kMaxGoals);
    EXPECT_EQ(e.engine.create_goal(make_goal({}, {})), 0u);  // the short-lived one has not expired yet
    e.clock.advance_ns(2);
    const auto taken = e.engine.create_goal(make_goal({}, {}));  // its place, once it has
    Goal refused = make_goal({}, {});
    refused.objective = "one too many";
    EXPECT_EQ(e.engine.create_goal(refused), 0u);
    EXPECT_EQ(e.engine.create_goal(refused), 0u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GT(taken, 0u);
    EXPECT_TRUE(e.engine.get_goal(taken));
    // The short-lived goal, id 1, was dropped to make room.
    EXPECT_FALSE(e.engine.get_goal(1));
    EXPECT_EQ(e.engine.get_goal_count(), GoalEngine::kMaxGoals);
    const std::string warning = "Goal refused: 1000 live goals already held";
    ASSERT_NE(out.find(warning), std::string::npos) << out;
    EXPECT_EQ(out.find(warning, out.find(warning) + 1), std::string::npos) << "one line a minute";
}

// update_goal replaces a stored goal wholesale, satisfaction flag included, and ignores ids it
// does not hold.
TEST(GoalEngine, UpdateDeleteAndQueriesByType) {
    GoalFixture e;
    const auto id = e.engine.create_goal(make_goal({1}, {}, 1.0f, GoalType::PREDICTION));
    e.engine.create_goal(make_goal({1}, {}, 1.0f, GoalType::AWARENESS));
    Goal g = *e.engine.get_goal(id);
    g.objective = "changed";
    g.created_at_ns = 0;  // replaced as given: nothing is re-stamped
    g.is_satisfied = true;
    e.engine.update_goal(g);
    EXPECT_EQ(e.engine.get_goal(id)->objective, "changed");
    EXPECT_EQ(e.engine.get_goal(id)->created_at_ns, 0u);
    EXPECT_TRUE(e.engine.check_goal_satisfied(id));
    Goal stranger = g;
    stranger.id = 500;
    e.engine.update_goal(stranger);
    // An update for an unknown id does not create a goal.
    EXPECT_FALSE(e.engine.get_goal(500));

    EXPECT_EQ(e.engine.get_goals_by_type(GoalType::PREDICTION).size(), 1u);
    EXPECT_EQ(e.engine.get_goals_by_type(GoalType::INVESTIGATION).size(), 0u);
    EXPECT_EQ(e.engine.get_all_goals().size(), 2u);
    e.engine.delete_goal(id);
    // Deleting an id twice is harmless.
    e.engine.delete_goal(id);
    EXPECT_EQ(e.engine.get_all_goals().size(), 1u);
    // Ids are never reused.
    EXPECT_EQ(e.engine.create_goal(make_goal({}, {})), 3u);
}

// Newlines in outside text reach the log as a backslash and n, so an objective cannot begin a
// forged log line. The constructor also reports a 60 s evaluation interval.
TEST(GoalEngine, LogLinesCarryOutsideTextEscaped) {
    ManualClock clock;
    testing::internal::CaptureStdout();
    GoalEngine engine(clock);
    Goal g = make_goal({}, {}, 1.0f, GoalType::INVESTIGATION);
    g.objective = "find\nINFO forged";
    const auto id = engine.create_goal(g);
    engine.mark_goal_satisfied(id);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Initialized with evaluation interval: 60s"), std::string::npos) << out;
    EXPECT_NE(out.find("Created goal 1 (INVESTIGATION): find\\nINFO forged"), std::string::npos) << out;
    EXPECT_NE(out.find("Marked goal 1 as satisfied: find\\nINFO forged"), std::string::npos) << out;
    EXPECT_EQ(out.find("find\nINFO"), std::string::npos);
}

// Conversions accept exact upper-case names only. Any other text reads as MONITORING for types and
// SYSTEM for sources, and out-of-range enum values print as UNKNOWN.
TEST(GoalEngine, TypeAndSourceNames) {
    struct TypeCase {
        const char* text;
        GoalType type;
    };
    for (const TypeCase c : {TypeCase{"MONITORING", GoalType::MONITORING},
                             TypeCase{"INVESTIGATION", GoalType::INVESTIGATION},
                             TypeCase{"AWARENESS", GoalType::AWARENESS},
                             TypeCase{"PREDICTION", GoalType::PREDICTION},
                             TypeCase{"prediction", GoalType::MONITORING},
                             TypeCase{"UNKNOWN", GoalType::MONITORING}, TypeCase{"", GoalType::MONITORING}}) {
        // The text UNKNOWN converts to MONITORING, so printing an out-of-range type and parsing it
        // back does not return the same value.
        EXPECT_EQ(velmor::intelligence::string_to_goal_type(c.text), c.type) << c.text;
    }
    EXPECT_STREQ(velmor::intelligence::goal_type_to_string(GoalType::AWARENESS), "AWARENESS");
    EXPECT_STREQ(velmor::intelligence::goal_type_to_string(static_cast<GoalType>(4)), "UNKNOWN");

    struct SourceCase {
        const char* text;
        GoalSource source;
    };
    for (const SourceCase c : {SourceCase{"USER", GoalSource::USER}, SourceCase{"DERIVED", GoalSource::DERIVED},
                               SourceCase{"SYSTEM", GoalSource::SYSTEM}, SourceCase{"", GoalSource::SYSTEM},
                               SourceCase{"user", GoalSource::SYSTEM}}) {
        EXPECT_EQ(velmor::intelligence::string_to_goal_source(c.text), c.source) << c.text;
    }
    EXPECT_STREQ(velmor::intelligence::goal_source_to_string(GoalSource::DERIVED), "DERIVED");
    EXPECT_STREQ(velmor::intelligence::goal_source_to_string(static_cast<GoalSource>(7)), "UNKNOWN");
}
