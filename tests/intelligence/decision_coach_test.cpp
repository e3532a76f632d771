// The decision coach over a real decision history: advice before and after a
// decision, calibration, quality profiles and reports, the improvement trend,
// and recurring failed or successful actions.

#include "intelligence/orchestration/decision_coach.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "intelligence/knowledge/identity_model.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/orchestration/decision_replay_engine.h"
#include "support/manual_clock.h"

namespace velmor::intelligence::decision_coach_test {
namespace {

using T = DecisionType;
using O = Outcome;

// One past decision in compact form; record copies each field into a DecisionRecord.
struct Past {
    T type;
    std::string action;
    O outcome;
    double impact;
    double confidence;
};

// Fixture in which the engine, knowledge store, identity model and coach all share one
// ManualClock. The clock is declared first because the others are built from it in declaration
// order.
class DecisionCoaching : public ::testing::Test {
protected:
    DecisionCoaching() {
        // Gives the coach raw pointers to the fixture's own collaborators. Tests that swap in a
        // short-lived engine reset the pointer before they end.
        coach.set_decision_engine(&engine);
        coach.set_knowledge_store(&store);
        coach.set_identity_model(&identity);
    }

    // Records into the fixture engine and returns the id it assigns; decided_at_ns defaults to 0.
    std::uint64_t add(const Past& p, std::uint64_t decided_at_ns = 0) { return record(engine, p, decided_at_ns); }
    // Static, so a test can fill a short-lived engine that it then hands to the coach.
    static std::uint64_t record(DecisionReplayEngine& into, const Past& p, std::uint64_t decided_at_ns = 0) {
        DecisionRecord r;
        r.type = p.type;
        r.action = p.action;
        r.outcome = p.outcome;
        r.impact_score = p.impact;
        r.confidence_at_decision = p.confidence;
        r.decided_at_ns = decided_at_ns;
        // The returned id is what advice and patterns cite; as the case tables expect, a new
        // engine hands out 1 first.
        return into.record_decision(r);
    }
    void add_all(const std::vector<Past>& history) {
        for (const Past& p : history) add(p);
    }

    velmor::testing::ManualClock clock;
    DecisionReplayEngine engine{clock};
    KnowledgeStore store{clock};
    IdentityModel identity{clock};
    // Declared last, so it is destroyed before the engine, store and identity model it points to.
    DecisionCoach coach{clock};
};

// Without an engine, both advice calls return an unstamped UNCERTAINTY notice with confidence 0
// and no decision id, yet each still counts toward get_advice_count. Calibration here is 0.0,
// unlike the 0.5 that an empty engine gives.
TEST(DecisionCoachWithoutEngine, AnswersEmptyAndStillCountsAdvice) {
    velmor::testing::ManualClock clock;
    DecisionCoach coach(clock);

    for (const CoachingAdvice& a : {coach.advise_before(T::ACTION_TAKEN, "x", 0.9), coach.advise_after(1)}) {
        EXPECT_EQ(a.type, AdviceType::UNCERTAINTY);
        EXPECT_EQ(a.message, "No decision engine available for coaching");
        EXPECT_EQ(a.confidence, 0.0);
        EXPECT_EQ(a.issued_at_ns, 0u);
        EXPECT_EQ(a.decision_id, 0u);
    }
    EXPECT_EQ(coach.get_advice_count(), 2u);
    EXPECT_EQ(coach.calculate_confidence_calibration(T::ACTION_TAKEN), 0.0);
    EXPECT_EQ(coach.get_quality_profile(T::ACTION_TAKEN).total_decisions, 0u);
    EXPECT_FALSE(coach.get_improvement_trend(T::ACTION_TAKEN).improving);
    EXPECT_TRUE(coach.find_failure_patterns(0).empty());
    EXPECT_TRUE(coach.find_success_patterns(0).empty());
    EXPECT_TRUE(coach.get_report(T::ACTION_TAKEN).advice.empty());
}

TEST_F(DecisionCoaching, AdviceBeforeADecision) {
    struct Case {
        const char* name;
        std::vector<Past> history;
        std::string action;
        double confidence;
        AdviceType type;
        std::string message;
        double advice_confidence;
        bool stamped;
        bool cites_first;  // decision_id and related ids name decision 1
    };
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Five failures of a different action give this type five decisions and a calibration of 0,
    // while never matching the advised action.
    const std::vector<Past> five_other_failures(5, Past{T::ACTION_TAKEN, "other", O::NEGATIVE, -0.2, 0.9});
    // A same-action failure of the same type wins over a same-action success. The over-confidence
    // warning needs confidence above 0.8 and calibration below 0.5, and non-finite confidence
    // never triggers it. The warning comes before INSUFFICIENT_DATA, which applies under five
    // decisions of the type; otherwise the answer is CONFIDENCE. Impacts print with two decimals
    // (0.456 as 0.46), and stated confidence truncates to a whole percent (0.957 as 95%). In the
    // over-confident case, one success in four confident decisions gives calibration 0.25 and
    // advice confidence 0.75. Outcome and insufficient-data advice is stamped; the other two kinds
    // are not.
    const Case cases[] = {
        {"avoid wins over repeat",
         {{T::ACTION_TAKEN, "restart", O::NEGATIVE, -0.6, 0.5}, {T::ACTION_TAKEN, "restart", O::POSITIVE, 0.9, 0.5}},
         "restart", 0.5, AdviceType::NEGATIVE_OUTCOME,
         "Avoid this action. A similar decision (#1) had negative impact (-0.60).", 0.8, true, true},
        {"repeat",
         {{T::ACTION_TAKEN, "restart", O::POSITIVE, 0.456, 0.5}},
         "restart", 0.5, AdviceType::POSITIVE_OUTCOME,
         "Good choice. A similar decision (#1) had positive impact (0.46).", 0.7, true, true},
        {"actions match byte for byte",
         {{T::ACTION_TAKEN, "Restart", O::NEGATIVE, -0.6, 0.5}},
         "restart", 0.5, AdviceType::INSUFFICIENT_DATA,
         "Limited historical data for ACTION_TAKEN decisions. Proceed with caution.", 0.4, true, false},
        {"another type's failure does not count",
         {{T::INVESTIGATION, "restart", O::NEGATIVE, -0.6, 0.5}},
         "restart", 0.5, AdviceType::INSUFFICIENT_DATA,
         "Limited historical data for ACTION_TAKEN decisions. Proceed with caution.", 0.4, true, false},
        {"no history at 0.9: calibration 0.5, no warning",
         {}, "restart", 0.9, AdviceType::INSUFFICIENT_DATA,
         "Limited historical data for ACTION_TAKEN decisions. Proceed with caution.", 0.4, true, false},
        {"over-confident",
         {{T::ACTION_TAKEN, "a", O::NEGATIVE, -0.5, 0.9}, {T::ACTION_TAKEN, "b", O::NEGATIVE, -0.5, 0.9},
          {T::ACTION_TAKEN, "c", O::POSITIVE, 0.5, 0.9}, {T::ACTION_TAKEN, "d", O::NEGATIVE, -0.5, 0.9}},
         "restart", 0.957, AdviceType::UNCERTAINTY,
         "Your confidence (95%) may be too high. Historical accuracy for this type is only 25%", 0.75, false, false},
        {"confidence of exactly 0.8 gives no warning",
         five_other_failures, "restart", 0.8, AdviceType::CONFIDENCE,
         "Proceed — no strong historical pattern against this action", 0.5, false, false},
        {"calibration of exactly 0.5 gives no warning",
         {{T::ACTION_TAKEN, "a", O::NEGATIVE, -0.5, 0.9}, {T::ACTION_TAKEN, "c", O::POSITIVE, 0.5, 0.9}},
         "restart", 0.99, AdviceType::INSUFFICIENT_DATA,
         "Limited historical data for ACTION_TAKEN decisions. Proceed with caution.", 0.4, true, false},
        {"a confidence that is not a number warns of nothing",
         {{T::ACTION_TAKEN, "a", O::NEGATIVE, -0.5, 0.9}}, "restart", kNaN, AdviceType::INSUFFICIENT_DATA,
         "Limited historical data for ACTION_TAKEN decisions. Proceed with caution.", 0.4, true, false},
        {"nor does an infinite one",
         {{T::ACTION_TAKEN, "a", O::NEGATIVE, -0.5, 0.9}}, "restart", kInf, AdviceType::INSUFFICIENT_DATA,
         "Limited historical data for ACTION_TAKEN decisions. Proceed with caution.", 0.4, true, false},
    };
    // Each case gets its own engine, so decision ids start at 1 and no history leaks between
    // cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecisionReplayEngine fresh(clock);
        coach.set_decision_engine(&fresh);
        for (const Past& p : c.history) record(fresh, p);
        // Advancing the clock makes a stamped issue time differ from 0.
        clock.advance_ns(1000);
        const CoachingAdvice a = coach.advise_before(T::ACTION_TAKEN, c.action, c.confidence);
        EXPECT_EQ(a.type, c.type);
        EXPECT_EQ(a.message, c.message);
        EXPECT_DOUBLE_EQ(a.confidence, c.advice_confidence);
        // No advice id is assigned here. Only advice that cites a past decision names its id, with
        // a sample size of 1.
        EXPECT_EQ(a.advice_id, 0u);
        EXPECT_EQ(a.issued_at_ns, c.stamped ? clock.monotonic_ns() : 0u);
        EXPECT_EQ(a.decision_id, c.cites_first ? 1u : 0u);
        EXPECT_EQ(a.related_decision_ids, c.cites_first ? std::vector<std::uint64_t>{1} : std::vector<std::uint64_t>{});
        EXPECT_EQ(a.sample_size, c.cites_first ? 1u : 0u);
    }
    // The last short-lived engine is destroyed when the loop ends, so the coach must not keep
    // pointing at it.
    coach.set_decision_engine(nullptr);
}

TEST_F(DecisionCoaching, AdviceReasonsNameTheirGrounds) {
    add({T::PRIORITY_SHIFT, "a", O::NEGATIVE, -0.5, 0.9});
    add({T::PRIORITY_SHIFT, "ok", O::POSITIVE, 0.5, 0.9});
    // Each advice kind carries its own reason: a same-action failure, a same-action success, low
    // calibration, or too few decisions for a type with none. Low calibration here comes from one
    // success in three confident decisions, 1/3 being below 0.5, with confidence 0.9 above 0.8.
    EXPECT_EQ(coach.advise_before(T::PRIORITY_SHIFT, "a", 0.5).reason, "Past failure with same action");
    EXPECT_EQ(coach.advise_before(T::PRIORITY_SHIFT, "ok", 0.5).reason, "Past success with same action");
    add({T::PRIORITY_SHIFT, "b", O::NEGATIVE, -0.5, 0.9});
    EXPECT_EQ(coach.advise_before(T::PRIORITY_SHIFT, "new", 0.9).reason,
              "Confidence calibration is low for PRIORITY_SHIFT decisions");
    EXPECT_EQ(coach.advise_before(T::RESOURCE_ALLOC, "new", 0.5).reason, "Fewer than 5 past decisions of this type");
    // All four calls count, whatever the advice.
    EXPECT_EQ(coach.get_advice_count(), 4u);
}

TEST_F(DecisionCoaching, AdviceAfterADecision) {
    struct Case {
        O outcome;
        double impact;
        AdviceType type;
        std::string message;
        double confidence;
    };
    // Advice after a decision depends on its outcome alone. Impacts print with two decimals (0.333
    // as 0.33), and NEUTRAL and MIXED name the outcome in the message.
    const Case cases[] = {
        {O::NEGATIVE, -0.5, AdviceType::NEGATIVE_OUTCOME,
         "This decision had negative impact (-0.50). Consider alternative approaches.", 0.8},
        {O::POSITIVE, 0.333, AdviceType::POSITIVE_OUTCOME,
         "Good decision. Impact: 0.33. Consider repeating this approach.", 0.7},
        {O::PENDING, 0.0, AdviceType::INSUFFICIENT_DATA,
         "Decision recorded. Evaluate it when outcome is known to improve future coaching.", 0.3},
        {O::NEUTRAL, 0.0, AdviceType::INSUFFICIENT_DATA,
         "Outcome was NEUTRAL. Analyze further to draw conclusions.", 0.4},
        {O::MIXED, 0.1, AdviceType::INSUFFICIENT_DATA, "Outcome was MIXED. Analyze further to draw conclusions.", 0.4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Uses the shared engine, so ids keep rising across cases; every decision that is found
        // gets stamped advice citing its id.
        const auto id = add({T::HYPOTHESIS_TEST, "x", c.outcome, c.impact, 0.5});
        const CoachingAdvice a = coach.advise_after(id);
        EXPECT_EQ(a.type, c.type);
        EXPECT_EQ(a.message, c.message);
        EXPECT_DOUBLE_EQ(a.confidence, c.confidence);
        EXPECT_EQ(a.decision_id, id);
        EXPECT_EQ(a.issued_at_ns, clock.monotonic_ns());
    }

    // An unknown id yields an unstamped UNCERTAINTY notice that names the id but cites none. It
    // still counts, making six with the five above.
    const CoachingAdvice missing = coach.advise_after(999);
    EXPECT_EQ(missing.type, AdviceType::UNCERTAINTY);
    EXPECT_EQ(missing.message, "Decision #999 not found");
    EXPECT_EQ(missing.confidence, 0.0);
    EXPECT_EQ(missing.decision_id, 0u);
    EXPECT_EQ(missing.issued_at_ns, 0u);
    EXPECT_EQ(coach.get_advice_count(), 6u);
}

TEST_F(DecisionCoaching, CalibrationComparesConfidenceAboveHalfWithSuccess) {
    struct Case {
        const char* name;
        std::vector<Past> history;
        double calibration;
    };
    // Expected values fit the share of non-pending decisions of the type where confidence above
    // 0.5 agrees with a POSITIVE outcome. Confidence 0.5 with NEGATIVE agrees (1.0), while 0.5
    // with POSITIVE does not (0.0). NEUTRAL at 0.3 agrees and MIXED at 0.9 does not, giving 0.5.
    // With nothing evaluated the answer is 0.5.
    const Case cases[] = {
        {"no decisions", {}, 0.5},
        {"only pending", {{T::BELIEF_UPDATE, "a", O::PENDING, 0, 0.9}}, 0.5},
        {"confident success", {{T::BELIEF_UPDATE, "a", O::POSITIVE, 0, 0.51}}, 1.0},
        {"0.5 is not confident: its failure is calibrated", {{T::BELIEF_UPDATE, "a", O::NEGATIVE, 0, 0.5}}, 1.0},
        {"0.5 is not confident: its success is not", {{T::BELIEF_UPDATE, "a", O::POSITIVE, 0, 0.5}}, 0.0},
        {"neutral and mixed count as not positive",
         {{T::BELIEF_UPDATE, "a", O::NEUTRAL, 0, 0.3}, {T::BELIEF_UPDATE, "b", O::MIXED, 0, 0.9}}, 0.5},
        {"pending ones stay out",
         {{T::BELIEF_UPDATE, "a", O::PENDING, 0, 0.9}, {T::BELIEF_UPDATE, "b", O::NEGATIVE, 0, 0.9}}, 0.0},
        {"other types stay out",
         {{T::INVESTIGATION, "a", O::NEGATIVE, 0, 0.9}, {T::BELIEF_UPDATE, "b", O::POSITIVE, 0, 0.9}}, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecisionReplayEngine fresh(clock);
        coach.set_decision_engine(&fresh);
        for (const Past& p : c.history) record(fresh, p);
        EXPECT_DOUBLE_EQ(coach.calculate_confidence_calibration(T::BELIEF_UPDATE), c.calibration);
    }
    coach.set_decision_engine(nullptr);
}

TEST_F(DecisionCoaching, ProfilesReportsAndSummaries) {
    struct Case {
        const char* name;
        std::vector<Past> history;
        DecisionQualityProfile profile;  // type left as BELIEF_UPDATE throughout
        std::string summary;
        std::vector<std::string> advice;
    };
    // Each profile lists type, total, evaluated, average impact, accuracy, average confidence,
    // calibration, weakness and strength. The total and average confidence include pending
    // decisions: 0.4 and 0.8 average to 0.6. Accuracy weighs only POSITIVE against NEGATIVE, so in
    // the costly case 1 of 2 gives 0.5 even though three were evaluated. That case's average
    // impact is (0.1 − 0.9 + 0.2) / 3 = −0.2. With nothing evaluated, accuracy is 0 and shows as
    // the weakness.
    const Case cases[] = {
        {"no decisions", {}, {}, "BELIEF_UPDATE: 0 decisions, 0% accuracy, avg impact 0.00", {}},
        {"all pending",
         {{T::BELIEF_UPDATE, "a", O::PENDING, 0, 0.4}, {T::BELIEF_UPDATE, "b", O::PENDING, 0, 0.8}},
         {T::BELIEF_UPDATE, 2, 0, 0.0, 0.0, 0.6, 0.5, "Accuracy — most decisions of this type fail", ""},
         "BELIEF_UPDATE: 2 decisions, 0% accuracy, avg impact 0.00. Weakness: Accuracy — most decisions of this "
         "type fail",
         {"Low accuracy (0%) for BELIEF_UPDATE decisions. Consider gathering more evidence before deciding."}},
        {"confident and right",
         {{T::BELIEF_UPDATE, "a", O::POSITIVE, 0.5, 0.9}, {T::BELIEF_UPDATE, "b", O::POSITIVE, 0.3, 0.7},
          {T::INVESTIGATION, "elsewhere", O::NEGATIVE, -1.0, 0.9}},
         {T::BELIEF_UPDATE, 2, 2, 0.4, 1.0, 0.8, 1.0, "", "Accuracy — most decisions of this type succeed"},
         "BELIEF_UPDATE: 2 decisions, 100% accuracy, avg impact 0.40. Strength: Accuracy — most decisions of this "
         "type succeed",
         {"High accuracy (100%) for BELIEF_UPDATE decisions. You can be more confident in this type."}},
        {"right but unsure",
         {{T::BELIEF_UPDATE, "a", O::POSITIVE, 0.2, 0.2}, {T::BELIEF_UPDATE, "b", O::POSITIVE, 0.2, 0.4}},
         {T::BELIEF_UPDATE, 2, 2, 0.2, 1.0, 0.3, 0.0, "Calibration — confidence doesn't match outcomes",
          "Accuracy — most decisions of this type succeed"},
         "BELIEF_UPDATE: 2 decisions, 100% accuracy, avg impact 0.20. Weakness: Calibration — confidence doesn't "
         "match outcomes. Strength: Accuracy — most decisions of this type succeed",
         {"High accuracy (100%) for BELIEF_UPDATE decisions. You can be more confident in this type.",
          "Confidence calibration is poor. Your stated confidence doesn't match actual outcomes."}},
        {"half right, costly",
         {{T::BELIEF_UPDATE, "a", O::POSITIVE, 0.1, 0.9}, {T::BELIEF_UPDATE, "b", O::NEGATIVE, -0.9, 0.1},
          {T::BELIEF_UPDATE, "c", O::NEUTRAL, 0.2, 0.2}},
         {T::BELIEF_UPDATE, 3, 3, -0.2, 0.5, 0.4, 1.0, "Impact — decisions tend to have negative impact", ""},
         "BELIEF_UPDATE: 3 decisions, 50% accuracy, avg impact -0.20. Weakness: Impact — decisions tend to have "
         "negative impact",
         {}},
        {"middling but rewarding",
         {{T::BELIEF_UPDATE, "a", O::POSITIVE, 0.9, 0.9}, {T::BELIEF_UPDATE, "b", O::NEGATIVE, 0.1, 0.1}},
         {T::BELIEF_UPDATE, 2, 2, 0.5, 0.5, 0.5, 1.0, "", "Impact — decisions tend to have positive impact"},
         "BELIEF_UPDATE: 2 decisions, 50% accuracy, avg impact 0.50. Strength: Impact — decisions tend to have "
         "positive impact",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecisionReplayEngine fresh(clock);
        coach.set_decision_engine(&fresh);
        for (const Past& p : c.history) record(fresh, p);
        const DecisionQualityProfile p = coach.get_quality_profile(T::BELIEF_UPDATE);
        EXPECT_EQ(p.type, T::BELIEF_UPDATE);
        EXPECT_EQ(p.total_decisions, c.profile.total_decisions);
        EXPECT_EQ(p.evaluated_count, c.profile.evaluated_count);
        EXPECT_NEAR(p.avg_impact, c.profile.avg_impact, 1e-12);
        EXPECT_DOUBLE_EQ(p.accuracy, c.profile.accuracy);
        EXPECT_NEAR(p.avg_confidence, c.profile.avg_confidence, 1e-12);
        EXPECT_DOUBLE_EQ(p.calibration, c.profile.calibration);
        EXPECT_EQ(p.weakness, c.profile.weakness);
        EXPECT_EQ(p.strength, c.profile.strength);
        // The summary line gives the count, accuracy as a whole percent and impact to two
        // decimals, then any weakness and then any strength.
        EXPECT_EQ(coach.summarize_profile(p), c.summary);

        // The report repeats the summary and adds type-wide advice. That advice has no stamp,
        // reason or decision id, and its sample_size is the evaluated count, except the
        // calibration warning, which reports 0.
        const DecisionCoach::CoachingReport report = coach.get_report(T::BELIEF_UPDATE);
        EXPECT_EQ(report.type, T::BELIEF_UPDATE);
        EXPECT_EQ(report.decisions_analyzed, c.profile.total_decisions);
        EXPECT_EQ(report.summary, c.summary);
        std::vector<std::string> messages;
        for (const CoachingAdvice& a : report.advice) {
            messages.push_back(a.message);
            EXPECT_TRUE(a.reason.empty());
            EXPECT_EQ(a.issued_at_ns, 0u);
            EXPECT_EQ(a.decision_id, 0u);
            const bool calibration_advice = a.type == AdviceType::UNCERTAINTY;
            EXPECT_EQ(a.sample_size, calibration_advice ? 0u : p.evaluated_count);
        }
        EXPECT_EQ(messages, c.advice);
    }
    // The loop's last engine no longer exists, so the pointer is cleared.
    coach.set_decision_engine(nullptr);
}

TEST_F(DecisionCoaching, AllProfilesComeInTypeOrder) {
    add({T::HYPOTHESIS_TEST, "h", O::POSITIVE, 0.5, 0.9});
    add({T::INVESTIGATION, "i", O::NEGATIVE, -0.5, 0.9});
    // One profile per decision type, with index i holding type i, so HYPOTHESIS_TEST is 1 and
    // INVESTIGATION is 7.
    const auto profiles = coach.get_all_profiles();
    ASSERT_EQ(profiles.size(), 8u);
    for (std::size_t i = 0; i < profiles.size(); ++i) EXPECT_EQ(profiles[i].type, static_cast<T>(i));
    EXPECT_EQ(profiles[1].total_decisions, 1u);
    EXPECT_EQ(profiles[7].total_decisions, 1u);
    EXPECT_EQ(profiles[0].total_decisions, 0u);
    // A type with no decisions reports calibration 0.0, not the 0.5 that
    // calculate_confidence_calibration gives an empty type.
    EXPECT_EQ(profiles[0].calibration, 0.0);
}

TEST_F(DecisionCoaching, TrendComparesTheEarliestAndLatestTenByDecisionTime) {
    // Fewer than ten: nothing to compare.
    for (int i = 0; i < 9; ++i) add({T::ACTION_TAKEN, "x", O::NEGATIVE, 0, 0.5}, 1000 + i);
    // Nine decisions are fewer than the ten the trend needs, so it reports 0 and not improving.
    ImprovementTrend t = coach.get_improvement_trend(T::ACTION_TAKEN);
    EXPECT_EQ(t.type, T::ACTION_TAKEN);
    EXPECT_EQ(t.early_accuracy, 0.0);
    EXPECT_FALSE(t.improving);

    // Exactly ten: the same window twice.
    add({T::ACTION_TAKEN, "x", O::POSITIVE, 0, 0.5}, 1009);
    t = coach.get_improvement_trend(T::ACTION_TAKEN);
    EXPECT_DOUBLE_EQ(t.early_accuracy, 0.1);
    EXPECT_DOUBLE_EQ(t.recent_accuracy, 0.1);
    EXPECT_EQ(t.improvement, 0.0);
    EXPECT_FALSE(t.improving);

    // Ten later successes recorded before the failures in time order: the
    // windows follow decided_at_ns, not recording order. One undecided
    // window counts as 0.5.
    DecisionReplayEngine fresh(clock);
    coach.set_decision_engine(&fresh);
    // Sets only type, outcome and decision time; the other fields keep their defaults.
    auto put = [&](O outcome, std::uint64_t at) {
        DecisionRecord r;
        r.type = T::ACTION_TAKEN;
        r.outcome = outcome;
        r.decided_at_ns = at;
        fresh.record_decision(r);
    };
    for (int i = 0; i < 10; ++i) put(O::POSITIVE, 5000 + i);
    for (int i = 0; i < 10; ++i) put(O::NEGATIVE, 100 + i);
    // Sorted by decided_at_ns, the failures at 100–109 form the early window and the successes at
    // 5000–5009 the recent one, even though the successes were recorded first. Accuracy goes from
    // 0.0 to 1.0, an improvement of 1.0.
    t = coach.get_improvement_trend(T::ACTION_TAKEN);
    EXPECT_DOUBLE_EQ(t.early_accuracy, 0.0);
    EXPECT_DOUBLE_EQ(t.recent_accuracy, 1.0);
    EXPECT_DOUBLE_EQ(t.improvement, 1.0);
    EXPECT_TRUE(t.improving);

    // Neutral decisions at 9000–9009 become the recent window. With no POSITIVE or NEGATIVE among
    // them its accuracy is 0.5, so improvement is 0.5 − 0.0.
    for (int i = 0; i < 10; ++i) put(O::NEUTRAL, 9000 + i);
    t = coach.get_improvement_trend(T::ACTION_TAKEN);
    EXPECT_DOUBLE_EQ(t.recent_accuracy, 0.5);
    EXPECT_DOUBLE_EQ(t.improvement, 0.5);
    coach.set_decision_engine(nullptr);
}

TEST_F(DecisionCoaching, RecurringActionsBehindFailuresAndSuccesses) {
    // Failures are grouped by action across types: kill's three span ACTION_TAKEN and
    // INVESTIGATION.
    const auto f1 = add({T::ACTION_TAKEN, "kill", O::NEGATIVE, -0.4, 0.5});
    const auto f2 = add({T::INVESTIGATION, "kill", O::NEGATIVE, -0.8, 0.5});
    const auto f3 = add({T::ACTION_TAKEN, "kill", O::NEGATIVE, -0.6, 0.5});
    const auto g1 = add({T::ACTION_TAKEN, "wait", O::NEGATIVE, -0.2, 0.5});
    const auto g2 = add({T::ACTION_TAKEN, "wait", O::NEGATIVE, 0.0, 0.5});
    // A single failure, which appears only when the minimum is 1 or less.
    add({T::ACTION_TAKEN, "once", O::NEGATIVE, -1.0, 0.5});
    // A success and a pending record with the failing action stay out of the failure groups.
    add({T::ACTION_TAKEN, "kill", O::POSITIVE, 0.9, 0.5});
    add({T::ACTION_TAKEN, "kill", O::PENDING, 0.0, 0.5});

    // With a minimum of 2, kill has 3 failures averaging (−0.4 − 0.8 − 0.6) / 3 = −0.6, listed
    // before wait with 2 averaging (−0.2 + 0.0) / 2 = −0.1. Ids are listed newest first, and a
    // NEGATIVE outcome with impact 0 still counts.
    const auto failures = coach.find_failure_patterns(2);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].action, "kill");
    EXPECT_EQ(failures[0].occurrences, 3u);
    EXPECT_NEAR(failures[0].avg_impact, -0.6, 1e-12);
    EXPECT_EQ(failures[0].decision_ids, (std::vector<std::uint64_t>{f3, f2, f1}));
    EXPECT_EQ(failures[1].action, "wait");
    EXPECT_EQ(failures[1].decision_ids, (std::vector<std::uint64_t>{g2, g1}));
    EXPECT_NEAR(failures[1].avg_impact, -0.1, 1e-12);

    // Minimums of 0 and 1 both keep all three groups; 4 exceeds every count.
    EXPECT_EQ(coach.find_failure_patterns(0).size(), 3u);
    EXPECT_EQ(coach.find_failure_patterns(1).size(), 3u);
    EXPECT_TRUE(coach.find_failure_patterns(4).empty());

    // Only kill's single POSITIVE decision counts as a success; the PENDING one does not.
    const auto successes = coach.find_success_patterns(1);
    ASSERT_EQ(successes.size(), 1u);
    EXPECT_EQ(successes[0].action, "kill");
    EXPECT_EQ(successes[0].occurrences, 1u);
    EXPECT_DOUBLE_EQ(successes[0].avg_impact, 0.9);
}

}  // namespace
}  // namespace velmor::intelligence::decision_coach_test
