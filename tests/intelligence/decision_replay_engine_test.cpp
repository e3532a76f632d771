// The decision history: ids and stamps, the pending list through evaluations,
// filtered queries (newest first), the evidence index, summaries, replays,
// suggestions, and the bound that lets the oldest decisions go.

#include "intelligence/orchestration/decision_replay_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/manual_clock.h"

namespace velmor::intelligence::replay_engine_test {
namespace {

using Filter = DecisionReplayEngine::DecisionFilter;

// Non-finite inputs for the clamping cases below; the engine is expected to store 0.0 wherever one
// of these is given, for any of the three figures.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a record with the fields most cases vary. The id stays at its default because the engine
// assigns its own, and a decided_at_ns of 0 asks the engine to stamp the record with the clock's
// current time, as the first test checks.
DecisionRecord decision(DecisionType type, std::string action, Outcome outcome = Outcome::PENDING,
                        double impact = 0.0, double confidence = 0.5, std::uint64_t decided_at_ns = 0) {
    DecisionRecord r;
    r.type = type;
    r.action = std::move(action);
    r.outcome = outcome;
    r.impact_score = impact;
    r.confidence_at_decision = confidence;
    r.decided_at_ns = decided_at_ns;
    return r;
}

// Keeps the order of the records, so comparing against a vector checks order as well as
// membership. This matters because query returns newest first while the evidence index and the
// pending list return recording order.
std::vector<std::uint64_t> ids_of(const std::vector<DecisionRecord>& records) {
    std::vector<std::uint64_t> ids;
    for (const auto& r : records) ids.push_back(r.id);
    return ids;
}

// Each test gets a fresh engine driven by a manual clock that moves only when a test advances it,
// so stamps such as evaluated_at_ns can be compared exactly.
class DecisionHistory : public ::testing::Test {
protected:
    velmor::testing::ManualClock clock;
    // The clock must stay declared above this line: members are built in declaration order, and
    // the engine receives the clock in its constructor.
    DecisionReplayEngine engine{clock};

    std::vector<std::uint64_t> pending_ids() const { return ids_of(engine.get_pending()); }
};

TEST_F(DecisionHistory, IdsComeFromTheEngineAndAnUnstampedDecisionTakesTheWallClock) {
    DecisionRecord first = decision(DecisionType::ACTION_TAKEN, "a");
    first.id = 77;
    DecisionRecord second = decision(DecisionType::ACTION_TAKEN, "b", Outcome::PENDING, 0.0, 0.5, 1234);
    second.id = 1;

    // The ids 77 and 1 set on the records are ignored; the engine numbers records 1, 2, 3 in the
    // order they are recorded, whatever the caller put in id.
    EXPECT_EQ(engine.record_decision(first), 1u);
    EXPECT_EQ(engine.record_decision(second), 2u);
    const std::uint64_t third = engine.record(DecisionType::INVESTIGATION, "c", "why", 0.7);
    EXPECT_EQ(third, 3u);

    // The clock has not moved, so now_ns() equals the stamp given to the record whose
    // decided_at_ns was 0; the record stamped 1234 keeps its own value.
    EXPECT_EQ(engine.get(1)->decided_at_ns, clock.now_ns());
    EXPECT_EQ(engine.get(2)->decided_at_ns, 1234u);
    const auto c = engine.get(third);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->type, DecisionType::INVESTIGATION);
    EXPECT_EQ(c->rationale, "why");
    EXPECT_DOUBLE_EQ(c->confidence_at_decision, 0.7);
    EXPECT_EQ(c->outcome, Outcome::PENDING);
    // No fourth record was made, so looking up id 4 yields an empty result rather than a record.
    EXPECT_FALSE(engine.get(4));
    EXPECT_EQ(engine.get_decision_count(), 3u);
}

TEST_F(DecisionHistory, StoredFiguresAreFiniteAndInRange) {
    struct Case {
        double confidence, impact, provenance_confidence;
        double stored_confidence, stored_impact, stored_provenance_confidence;
    };
    const Case cases[] = {
        {kNaN, kInf, -kInf, 0.0, 0.0, 0.0},
        {0.6, -0.3, 0.9, 0.6, -0.3, 0.9},
        {1e308, 1e308, 0.5, 1.0, 1.0, 0.5},
        {-2.0, -1e308, 0.5, 0.0, -1.0, 0.5},
    };
    // Every case is recorded POSITIVE, so all four count as evaluated. The summary's mean impact
    // is therefore taken over the stored values 0, -0.3, 1.0 and -1.0, giving -0.075.
    for (const Case& c : cases) {
        DecisionRecord r = decision(DecisionType::BELIEF_UPDATE, "x", Outcome::POSITIVE, c.impact, c.confidence);
        r.provenance.confidence = c.provenance_confidence;
        const auto stored = engine.get(engine.record_decision(r));
        EXPECT_EQ(stored->confidence_at_decision, c.stored_confidence);
        EXPECT_EQ(stored->impact_score, c.stored_impact);
        EXPECT_EQ(stored->provenance.confidence, c.stored_provenance_confidence);
    }
    // Out-of-range figures never reach the summary's mean.
    EXPECT_DOUBLE_EQ(engine.get_summary().avg_impact, (0.0 - 0.3 + 1.0 - 1.0) / 4);
}

// evaluate clamps its impact the same way record_decision does: 3.5 becomes 1.0, -2.0 becomes
// -1.0, and NaN or either infinity becomes 0.0.
TEST_F(DecisionHistory, EvaluateClampsTheImpactAndStampsTheWallClock) {
    struct Case {
        double impact;
        double stored;
    };
    const Case cases[] = {{3.5, 1.0}, {-2.0, -1.0}, {0.25, 0.25}, {-1.0, -1.0}, {kNaN, 0.0}, {kInf, 0.0}, {-kInf, 0.0}};
    for (const Case& c : cases) {
        const auto id = engine.record(DecisionType::ACTION_TAKEN, "act", "", 0.5);
        // Moving the clock between recording and evaluating proves that evaluated_at_ns is taken
        // at evaluation time rather than copied from the decision stamp.
        clock.advance_ns(1000);
        engine.evaluate(id, Outcome::POSITIVE, c.impact, "went well");
        const auto r = engine.get(id);
        SCOPED_TRACE(c.impact);
        EXPECT_EQ(r->impact_score, c.stored);
        EXPECT_EQ(r->outcome, Outcome::POSITIVE);
        EXPECT_EQ(r->outcome_description, "went well");
        EXPECT_EQ(r->evaluated_at_ns, clock.now_ns());
    }

    // A second evaluation overwrites the first.
    engine.evaluate(1, Outcome::NEGATIVE, -0.4, "regretted");
    // Id 1 is the record of the first case, already evaluated POSITIVE with impact 1.0. Every
    // field of that earlier evaluation is replaced, and nothing refuses the re-evaluation.
    EXPECT_EQ(engine.get(1)->outcome, Outcome::NEGATIVE);
    EXPECT_EQ(engine.get(1)->impact_score, -0.4);
    EXPECT_EQ(engine.get(1)->outcome_description, "regretted");
}

// The pending list holds, in recording order, the ids recorded as PENDING and not yet evaluated; a
// record stored with any other outcome never enters it.
TEST_F(DecisionHistory, PendingListFollowsStorageAndEvaluations) {
    const auto a = engine.record_decision(decision(DecisionType::ACTION_TAKEN, "a"));
    engine.record_decision(decision(DecisionType::ACTION_TAKEN, "done", Outcome::NEUTRAL));
    const auto c = engine.record_decision(decision(DecisionType::ACTION_TAKEN, "c"));
    const auto d = engine.record_decision(decision(DecisionType::ACTION_TAKEN, "d"));
    // The record stored NEUTRAL at recording time is absent, and the rest appear oldest first.
    EXPECT_EQ(pending_ids(), (std::vector<std::uint64_t>{a, c, d}));

    // An id the engine never issued leaves the list untouched and raises nothing.
    engine.evaluate(999, Outcome::POSITIVE, 1.0, "");
    EXPECT_EQ(pending_ids(), (std::vector<std::uint64_t>{a, c, d}));

    engine.evaluate(c, Outcome::POSITIVE, 0.5, "");
    EXPECT_EQ(pending_ids(), (std::vector<std::uint64_t>{a, d}));

    // "Evaluated" as PENDING: off the list, still unevaluated, and back on
    // after the next bulk pass, which evaluates nothing of it past the cutoff.
    engine.evaluate(a, Outcome::PENDING, 0.0, "");
    EXPECT_EQ(pending_ids(), (std::vector<std::uint64_t>{d}));
    // The count is 2: the NEUTRAL record and c. Record a went through evaluate but still carries
    // PENDING, so it counts as unevaluated.
    EXPECT_EQ(engine.get_evaluated_count(), 2u);
    engine.evaluate_pending(1, Outcome::NEUTRAL);
    // After the bulk pass the list is in recording order again, with a ahead of d rather than
    // appended after it.
    EXPECT_EQ(pending_ids(), (std::vector<std::uint64_t>{a, d}));
}

// evaluate_pending sets the given outcome and the clock's stamp on every pending record decided at
// or before the cutoff, and returns how many records it changed.
TEST_F(DecisionHistory, EvaluatePendingStopsAtTheCutoff) {
    using T = DecisionType;
    const auto early = engine.record_decision(decision(T::ACTION_TAKEN, "e", Outcome::PENDING, 0.3, 0.5, 100));
    const auto edge = engine.record_decision(decision(T::ACTION_TAKEN, "m", Outcome::PENDING, 0.0, 0.5, 200));
    const auto late = engine.record_decision(decision(T::ACTION_TAKEN, "l", Outcome::PENDING, 0.0, 0.5, 300));

    // The cutoff is inclusive: early at 100 and edge at 200 are evaluated, late at 300 is not, so
    // the call returns 2.
    EXPECT_EQ(engine.evaluate_pending(200, Outcome::MIXED), 2u);
    EXPECT_EQ(engine.get(early)->outcome, Outcome::MIXED);
    EXPECT_EQ(engine.get(early)->evaluated_at_ns, clock.now_ns());
    EXPECT_EQ(engine.get(early)->impact_score, 0.3);  // left as it was
    EXPECT_EQ(engine.get(edge)->outcome, Outcome::MIXED);
    EXPECT_EQ(pending_ids(), (std::vector<std::uint64_t>{late}));

    // A cutoff of 0 puts no limit on the time, so late, decided at 300, is evaluated; the repeat
    // call finds nothing pending and returns 0.
    EXPECT_EQ(engine.evaluate_pending(0, Outcome::NEGATIVE), 1u);
    EXPECT_TRUE(engine.get_pending().empty());
    EXPECT_EQ(engine.evaluate_pending(0, Outcome::NEGATIVE), 0u);
}

// Results come newest first by id, not by decided_at_ns: record 5, stamped 50, leads every list it
// appears in.
TEST_F(DecisionHistory, QueryMatchesEveryCriterionAndGivesTheNewestFirst) {
    // ids 1..5
    engine.record_decision(decision(DecisionType::ACTION_TAKEN, "1", Outcome::POSITIVE, 0, 0.5, 100));
    engine.record_decision(decision(DecisionType::INVESTIGATION, "2", Outcome::PENDING, 0, 0.5, 200));
    engine.record_decision(decision(DecisionType::ACTION_TAKEN, "3", Outcome::NEGATIVE, 0, 0.5, 300));
    engine.record_decision(decision(DecisionType::ACTION_TAKEN, "4", Outcome::POSITIVE, 0, 0.5, 400));
    engine.record_decision(decision(DecisionType::INVESTIGATION, "5", Outcome::POSITIVE, 0, 0.5, 50));

    struct Case {
        const char* name;
        Filter filter;
        std::vector<std::uint64_t> ids;
    };
    // Builds a filter from the optional criteria; an unset optional means that criterion matches
    // everything.
    auto filter = [](std::optional<DecisionType> t, std::optional<Outcome> o,
                     std::optional<std::pair<std::uint64_t, std::uint64_t>> range, std::size_t limit) {
        Filter f;
        f.type = t;
        f.outcome = o;
        f.time_range = range;
        f.limit = limit;
        return f;
    };
    // In a time range, 0 at either end leaves that end open, and the other bound is inclusive. So
    // (0, 100) matches 5 at 50 and 1 at 100, and (300, 0) matches 3 and 4. A limit of 0 is treated
    // as 1.
    const Case cases[] = {
        {"everything", filter({}, {}, {}, 100), {5, 4, 3, 2, 1}},
        {"limit keeps the newest", filter({}, {}, {}, 2), {5, 4}},
        {"limit 0 still yields one", filter({}, {}, {}, 0), {5}},
        {"type", filter(DecisionType::ACTION_TAKEN, {}, {}, 100), {4, 3, 1}},
        {"outcome", filter({}, Outcome::POSITIVE, {}, 100), {5, 4, 1}},
        {"type and outcome", filter(DecisionType::ACTION_TAKEN, Outcome::POSITIVE, {}, 100), {4, 1}},
        {"range (0, 0) is open", filter({}, {}, std::make_pair(0, 0), 100), {5, 4, 3, 2, 1}},
        {"inclusive bounds", filter({}, {}, std::make_pair(200, 300), 100), {3, 2}},
        {"open lower bound", filter({}, {}, std::make_pair(0, 100), 100), {5, 1}},
        {"open upper bound", filter({}, {}, std::make_pair(300, 0), 100), {4, 3}},
        {"no match", filter(DecisionType::HYPOTHESIS_TEST, {}, {}, 100), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids_of(engine.query(c.filter)), c.ids);
    }
}

// The evidence index lists a decision once per citation, so a record citing evidence 10 twice
// appears twice, and entries come in recording order.
TEST_F(DecisionHistory, EvidenceIndexKeepsRecordingOrderAndRepeats) {
    DecisionRecord a = decision(DecisionType::BELIEF_UPDATE, "a");
    a.evidence_ids = {10, 11, 10};
    DecisionRecord b = decision(DecisionType::BELIEF_UPDATE, "b");
    b.evidence_ids = {11};
    engine.record_decision(a);
    engine.record_decision(b);

    EXPECT_EQ(ids_of(engine.get_decisions_for_evidence(10)), (std::vector<std::uint64_t>{1, 1}));
    EXPECT_EQ(ids_of(engine.get_decisions_for_evidence(11)), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(engine.get_decisions_for_evidence(12).empty());
}

// Evidence and knowledge item ids past kMaxIdsPerDecision are dropped from the tail, so the first
// ones are kept. The first truncated record in an engine prints one warning.
TEST_F(DecisionHistory, ARecordKeepsItsFirstIdsUpToTheBound) {
    constexpr std::size_t kMax = DecisionReplayEngine::kMaxIdsPerDecision;
    auto ids = [](std::size_t n, std::uint64_t from) {
        std::vector<std::uint64_t> out(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = from + i;
        return out;
    };
    struct Case {
        const char* name;
        std::size_t evidence, knowledge;
        bool warned;
    } cases[] = {{"both at the bound", kMax, kMax, false},
                 {"evidence past it", kMax + 1, 3, true},
                 {"knowledge items far past it", 0, 100 * kMax, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine per case, so a warning printed in one case cannot hide the one expected in
        // the next.
        velmor::testing::ManualClock fresh_clock;
        DecisionReplayEngine fresh{fresh_clock};
        DecisionRecord r = decision(DecisionType::INVESTIGATION, "rated");
        r.evidence_ids = ids(c.evidence, 1000);
        r.knowledge_item_ids = ids(c.knowledge, 5000);
        ::testing::internal::CaptureStdout();
        const std::uint64_t id = fresh.record_decision(r);
        fresh.record_decision(r);  // the second is counted, not logged
        const std::string out = ::testing::internal::GetCapturedStdout();
        const auto stored = fresh.get(id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->evidence_ids, ids(std::min(c.evidence, kMax), 1000));
        EXPECT_EQ(stored->knowledge_item_ids, ids(std::min(c.knowledge, kMax), 5000));
        // Id 1000 + kMax is the first evidence id dropped, or one that was never given, so the
        // index holds nothing for it.
        EXPECT_EQ(fresh.get_decisions_for_evidence(1000 + kMax).size(), 0u);
        std::size_t warnings = 0;
        // This text must appear exactly once when truncation happened, even though the same
        // oversized record was stored twice.
        for (auto at = out.find("kept the first 256"); at != std::string::npos; at = out.find("kept the first 256", at + 1))
            ++warnings;
        EXPECT_EQ(warnings, c.warned ? 1u : 0u) << out;
    }
}

// An empty history gives zeros for every count and ratio, including the accuracy rate and the mean
// impact.
TEST_F(DecisionHistory, SummaryCountsAccuracyAndImpact) {
    const DecisionSummary empty = engine.get_summary();
    EXPECT_EQ(empty.total_decisions, 0u);
    EXPECT_EQ(empty.evaluated_count, 0u);
    EXPECT_EQ(empty.pending_count, 0u);
    EXPECT_EQ(empty.avg_impact, 0.0);
    EXPECT_EQ(empty.accuracy_rate, 0.0);
    EXPECT_TRUE(empty.type_distribution.empty());

    engine.record_decision(decision(DecisionType::ACTION_TAKEN, "p1", Outcome::POSITIVE, 0.6));
    engine.record_decision(decision(DecisionType::ACTION_TAKEN, "p2", Outcome::POSITIVE, 0.4));
    engine.record_decision(decision(DecisionType::INVESTIGATION, "n", Outcome::NEGATIVE, -0.8));
    engine.record_decision(decision(DecisionType::INVESTIGATION, "u", Outcome::NEUTRAL, 0.2));
    engine.record_decision(decision(DecisionType::PRIORITY_SHIFT, "w", Outcome::PENDING, 0.9));

    const DecisionSummary s = engine.get_summary();
    EXPECT_EQ(s.total_decisions, 5u);
    // PENDING is the only outcome that counts as unevaluated, so the NEUTRAL record is evaluated
    // here along with the positives and the negative.
    EXPECT_EQ(s.evaluated_count, 4u);
    EXPECT_EQ(s.positive_count, 2u);
    EXPECT_EQ(s.negative_count, 1u);
    EXPECT_EQ(s.pending_count, 1u);
    EXPECT_DOUBLE_EQ(s.avg_impact, (0.6 + 0.4 - 0.8 + 0.2) / 4);  // the pending 0.9 stays out
    // Accuracy compares positives with positives plus negatives and leaves NEUTRAL out: 2 / (2 +
    // 1) = 2/3, whereas counting the neutral record would give 0.5.
    EXPECT_DOUBLE_EQ(s.accuracy_rate, 2.0 / 3.0);
    EXPECT_EQ(s.type_distribution,
              (std::map<DecisionType, std::uint64_t>{{DecisionType::INVESTIGATION, 2},
                                                     {DecisionType::ACTION_TAKEN, 2},
                                                     {DecisionType::PRIORITY_SHIFT, 1}}));
    EXPECT_EQ(engine.get_evaluated_count(), 4u);

    EXPECT_DOUBLE_EQ(engine.get_accuracy_rate(DecisionType::ACTION_TAKEN), 1.0);
    // INVESTIGATION has one negative and one neutral record, so 0 / 1 = 0; PRIORITY_SHIFT has
    // nothing evaluated and also reports 0.
    EXPECT_DOUBLE_EQ(engine.get_accuracy_rate(DecisionType::INVESTIGATION), 0.0);
    EXPECT_DOUBLE_EQ(engine.get_accuracy_rate(DecisionType::PRIORITY_SHIFT), 0.0);
}

TEST_F(DecisionHistory, ReplaySaysWhetherTheDecisionWouldBeTakenAgain) {
    struct Case {
        Outcome outcome;
        double confidence;
        bool would_change;
        const char* revised_action;
        const char* reason;
        double revised_confidence;
    };
    const Case cases[] = {
        {Outcome::NEGATIVE, 0.8, true, "Would reconsider: restart", "Past decision had negative outcome", 0.4},
        {Outcome::POSITIVE, 0.9, false, "restart", "Past decision was validated", 1.0},
        {Outcome::POSITIVE, 0.5, false, "restart", "Past decision was validated", 0.6},
        {Outcome::NEUTRAL, 0.7, false, "restart", "Insufficient data to revise", 0.7},
        {Outcome::PENDING, 0.7, false, "restart", "Insufficient data to revise", 0.7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(outcome_to_string(c.outcome));
        DecisionRecord r = decision(DecisionType::ACTION_TAKEN, "restart", c.outcome, 0.0, c.confidence);
        r.rationale = "it hung";
        const auto id = engine.record_decision(r);
        const auto replay = engine.replay_decision(id);
        EXPECT_EQ(replay.decision_id, id);
        EXPECT_EQ(replay.past_action, "restart");
        EXPECT_EQ(replay.past_rationale, "it hung");
        EXPECT_EQ(replay.outcome, c.outcome);
        EXPECT_EQ(replay.would_change, c.would_change);
        EXPECT_EQ(replay.revised_action, c.revised_action);
        EXPECT_EQ(replay.revision_reason, c.reason);
        EXPECT_DOUBLE_EQ(replay.revised_confidence, c.revised_confidence);
    }

    // An unknown id yields an empty replay with id 0, empty actions, PENDING and no change. It can
    // be told from a real replay by its id, since issued ids start at 1.
    const auto missing = engine.replay_decision(12345);
    EXPECT_EQ(missing.decision_id, 0u);
    EXPECT_TRUE(missing.past_action.empty());
    EXPECT_TRUE(missing.revised_action.empty());
    EXPECT_EQ(missing.outcome, Outcome::PENDING);
    EXPECT_FALSE(missing.would_change);
}

// replay_window replays every decision whose decided_at_ns lies inside the range, bounds included,
// newest first.
TEST_F(DecisionHistory, ReplayWindowReplaysTheDecisionsInItsTimeRange) {
    engine.record_decision(decision(DecisionType::ACTION_TAKEN, "before", Outcome::NEGATIVE, 0, 0.8, 100));
    engine.record_decision(decision(DecisionType::ACTION_TAKEN, "inside", Outcome::NEGATIVE, 0, 0.8, 200));
    engine.record_decision(decision(DecisionType::ACTION_TAKEN, "also", Outcome::POSITIVE, 0, 0.5, 300));
    engine.record_decision(decision(DecisionType::ACTION_TAKEN, "after", Outcome::POSITIVE, 0, 0.5, 400));

    const auto replays = engine.replay_window(200, 300);
    ASSERT_EQ(replays.size(), 2u);
    EXPECT_EQ(replays[0].past_action, "also");
    EXPECT_FALSE(replays[0].would_change);
    EXPECT_EQ(replays[1].past_action, "inside");
    EXPECT_TRUE(replays[1].would_change);
    // With both ends 0 the window is open and all four are replayed. A lower bound of 500 lies
    // past every stamp, so the open upper end still yields nothing.
    EXPECT_EQ(engine.replay_window(0, 0).size(), 4u);
    EXPECT_TRUE(engine.replay_window(500, 0).empty());
}

// Only evaluated records are ranked, by absolute impact, largest first: a at -0.9, then c at 0.7,
// then b at 0.5. The pending record at 1.0 is left out, and asking for 0 gives nothing.
TEST_F(DecisionHistory, MostImpactfulRanksEvaluatedDecisionsByMagnitude) {
    engine.record_decision(decision(DecisionType::ACTION_TAKEN, "a", Outcome::NEGATIVE, -0.9));
    engine.record_decision(decision(DecisionType::ACTION_TAKEN, "b", Outcome::POSITIVE, 0.5));
    engine.record_decision(decision(DecisionType::ACTION_TAKEN, "c", Outcome::MIXED, 0.7));
    engine.record_decision(decision(DecisionType::ACTION_TAKEN, "pending", Outcome::PENDING, 1.0));

    EXPECT_EQ(ids_of(engine.get_most_impactful(2)), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(ids_of(engine.get_most_impactful(10)), (std::vector<std::uint64_t>{1, 3, 2}));
    EXPECT_TRUE(engine.get_most_impactful(0).empty());
}

TEST_F(DecisionHistory, SuggestionsComeFromTheBestPositivePastDecision) {
    using T = DecisionType;
    // suggest_from_history looks only at records of the given type; with none, it returns an empty
    // action, confidence 0 and based_on 0.
    const auto none = engine.suggest_from_history(T::RESOURCE_ALLOC, "ctx");
    EXPECT_EQ(none.reasoning, "No historical data for this decision type");
    EXPECT_TRUE(none.suggested_action.empty());
    EXPECT_EQ(none.confidence, 0.0);
    EXPECT_EQ(none.based_on, 0u);

    // With only non-positive evaluated records of the type, the suggestion is to avoid the action,
    // with confidence 0.3. based_on counts the two evaluated records and not the pending one.
    engine.record_decision(decision(T::PATTERN_REJECT, "drop", Outcome::NEGATIVE, -0.5));
    engine.record_decision(decision(T::PATTERN_REJECT, "drop again", Outcome::NEUTRAL, 0.0));
    engine.record_decision(decision(T::PATTERN_REJECT, "waiting", Outcome::PENDING, 0.0));
    const auto failed = engine.suggest_from_history(T::PATTERN_REJECT, "");
    EXPECT_EQ(failed.suggested_action, "Avoid action (all past attempts failed)");
    EXPECT_EQ(failed.reasoning, "No positive outcomes found in history");
    EXPECT_DOUBLE_EQ(failed.confidence, 0.3);
    EXPECT_EQ(failed.based_on, 2u);

    // The suggestion copies the positive record with the highest impact. On the tie at 0.8 the
    // earlier record wins, and its own confidence of 0.6 is returned, not the tied record's 0.7.
    engine.record_decision(decision(T::PATTERN_ACCEPT, "first best", Outcome::POSITIVE, 0.8, 0.6));
    engine.record_decision(decision(T::PATTERN_ACCEPT, "lesser", Outcome::POSITIVE, 0.3, 0.9));
    engine.record_decision(decision(T::PATTERN_ACCEPT, "tied best", Outcome::POSITIVE, 0.8, 0.7));
    // The negative record's impact of 1.0 plays no part in the choice, yet it is one of the four
    // records counted in based_on.
    engine.record_decision(decision(T::PATTERN_ACCEPT, "bad", Outcome::NEGATIVE, 1.0, 0.7));
    const auto best = engine.suggest_from_history(T::PATTERN_ACCEPT, "");
    EXPECT_EQ(best.suggested_action, "first best");
    EXPECT_EQ(best.reasoning, "Based on most impactful positive past decision");
    EXPECT_DOUBLE_EQ(best.confidence, 0.6);
    EXPECT_EQ(best.based_on, 4u);
}

// Values past the last enumerator, such as 8 and 255 for types or 5 for outcomes, map to
// "UNKNOWN".
TEST(DecisionNames, EveryValueHasItsNameAndOthersAreUnknown) {
    const std::pair<DecisionType, const char*> types[] = {
        {DecisionType::BELIEF_UPDATE, "BELIEF_UPDATE"},   {DecisionType::INVESTIGATION, "INVESTIGATION"},
        {DecisionType::PATTERN_ACCEPT, "PATTERN_ACCEPT"}, {DecisionType::PATTERN_REJECT, "PATTERN_REJECT"},
        {DecisionType::ACTION_TAKEN, "ACTION_TAKEN"},     {DecisionType::RESOURCE_ALLOC, "RESOURCE_ALLOC"},
        {DecisionType::PRIORITY_SHIFT, "PRIORITY_SHIFT"}, {DecisionType::HYPOTHESIS_TEST, "HYPOTHESIS_TEST"},
        {static_cast<DecisionType>(8), "UNKNOWN"},        {static_cast<DecisionType>(255), "UNKNOWN"},
    };
    for (const auto& [type, name] : types) EXPECT_STREQ(decision_type_to_string(type), name);

    const std::pair<Outcome, const char*> outcomes[] = {
        {Outcome::PENDING, "PENDING"}, {Outcome::POSITIVE, "POSITIVE"}, {Outcome::NEGATIVE, "NEGATIVE"},
        {Outcome::NEUTRAL, "NEUTRAL"}, {Outcome::MIXED, "MIXED"},       {static_cast<Outcome>(5), "UNKNOWN"},
    };
    for (const auto& [outcome, name] : outcomes) EXPECT_STREQ(outcome_to_string(outcome), name);
}

// Out-of-range enum values are stored unchanged. An outcome of 9 is not PENDING, so the record
// counts as evaluated and stays off the pending list.
TEST_F(DecisionHistory, UnknownTypeAndOutcomeValuesAreKeptAsGiven) {
    const auto id = engine.record_decision(
        decision(static_cast<DecisionType>(42), "odd", static_cast<Outcome>(9), 0.1));
    EXPECT_EQ(engine.get(id)->type, static_cast<DecisionType>(42));
    EXPECT_EQ(engine.get(id)->outcome, static_cast<Outcome>(9));
    EXPECT_TRUE(engine.get_pending().empty());
    EXPECT_EQ(engine.get_evaluated_count(), 1u);
}

// Past kMaxDecisions the oldest records are dropped, here ids 1 to 5, and their evidence index and
// pending entries go with them.
TEST_F(DecisionHistory, TheOldestDecisionsLeavePastTheBoundWithTheirIndexAndPendingEntries) {
    constexpr std::size_t kExtra = 5;
    constexpr std::size_t kTotal = DecisionReplayEngine::kMaxDecisions + kExtra;
    for (std::size_t i = 1; i <= kTotal; ++i) {
        DecisionRecord r = decision(DecisionType::BELIEF_UPDATE, std::to_string(i));
        // Evidence 1 is cited by the first three decisions only, evidence 2
        // by the first and the last, evidence 3 by every decision.
        if (i <= 3) r.evidence_ids.push_back(1);
        if (i == 1 || i == kTotal) r.evidence_ids.push_back(2);
        r.evidence_ids.push_back(3);
        engine.record_decision(r);
    }

    EXPECT_EQ(engine.get_decision_count(), DecisionReplayEngine::kMaxDecisions);
    EXPECT_FALSE(engine.get(kExtra));
    EXPECT_TRUE(engine.get(kExtra + 1));
    // Evidence 1 was cited only by ids 1 to 3, all evicted, so its list is empty rather than
    // holding ids of records that are gone.
    EXPECT_TRUE(engine.get_decisions_for_evidence(1).empty());
    EXPECT_EQ(ids_of(engine.get_decisions_for_evidence(2)), (std::vector<std::uint64_t>{kTotal}));
    const auto cited = engine.get_decisions_for_evidence(3);
    ASSERT_EQ(cited.size(), DecisionReplayEngine::kMaxDecisions);
    // The index lists oldest first, so the oldest surviving record, id 6, leads.
    EXPECT_EQ(cited.front().id, kExtra + 1);

    const auto pending = engine.get_pending();
    ASSERT_EQ(pending.size(), DecisionReplayEngine::kMaxDecisions);
    EXPECT_EQ(pending.front().id, kExtra + 1);
    // Every kept record is still pending, so a bulk pass with no cutoff evaluates exactly
    // kMaxDecisions of them.
    EXPECT_EQ(engine.evaluate_pending(0, Outcome::POSITIVE), DecisionReplayEngine::kMaxDecisions);
    EXPECT_EQ(engine.get_summary().total_decisions, DecisionReplayEngine::kMaxDecisions);

    // Ids keep rising after evictions; none is reused.
    EXPECT_EQ(engine.record(DecisionType::BELIEF_UPDATE, "next", "", 0.5), kTotal + 1);
}

// clear_all empties the records, the evidence index and the pending list, but leaves the id
// counter where it was.
TEST_F(DecisionHistory, ClearForgetsEveryRecordAndIdsKeepRising) {
    DecisionRecord cited = decision(DecisionType::INVESTIGATION, "rated", Outcome::PENDING);
    cited.evidence_ids = {7};
    const std::uint64_t first = engine.record_decision(cited);
    engine.record(DecisionType::INVESTIGATION, "again", "Mirror Lens feedback for query: why", 0.8);
    engine.clear_all();
    EXPECT_EQ(engine.get_decision_count(), 0u);
    // A default filter is used here; with nothing stored, the result is empty whatever its limit.
    EXPECT_TRUE(engine.query({}).empty());
    EXPECT_TRUE(engine.get_pending().empty());
    EXPECT_TRUE(engine.get_decisions_for_evidence(7).empty());
    EXPECT_FALSE(engine.get(first));
    EXPECT_EQ(engine.get_summary().total_decisions, 0u);
    // first + 1 was the id of the second record, so a larger id shows that clearing does not
    // restart numbering at 1.
    EXPECT_GT(engine.record(DecisionType::INVESTIGATION, "later", "", 0.5), first + 1);
}

}  // namespace
}  // namespace velmor::intelligence::replay_engine_test
