// The belief engine's store over a real graph and bus: ids and restores, one
// belief per graph-stream event of positive confidence (closes included),
// updates, decay, queries, explanations, dependencies and the bounds; and
// the read-ahead before each dispatcher pass, which must change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "belief_fixture.h"

namespace velmor::intelligence {
namespace {

using testing_support::BeliefFixture;
// Non-finite values that restores and updates must refuse.
constexpr double kBeNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kBeInf = std::numeric_limits<double>::infinity();

// Ids count up from 1. A restore raises the next id above its own id only when that id is higher:
// after restoring 10 the next id is 11, and after restoring 5 it is 12.
TEST_F(BeliefFixture, IdsStartAtOneAndARestoreMovesTheCounterOnwardOnly) {
    EXPECT_EQ(engine.create_belief("a", "blocks", "b", {}, {}, 0.5).id, 1u);
    restored(10, 0.3);
    EXPECT_EQ(engine.create_belief("a", "blocks", "b", {}, {}, 0.5).id, 11u);
    restored(5, 0.3);
    EXPECT_EQ(engine.create_belief("a", "blocks", "b", {}, {}, 0.5).id, 12u);

    Belief again;
    again.id = 10;
    again.confidence = 0.9;
    // An id that is already stored is refused, and the stored belief keeps its confidence of 0.3.
    EXPECT_FALSE(engine.restore_belief(again));
    EXPECT_DOUBLE_EQ(engine.get_belief(10)->confidence, 0.3);
    // Only the three create_belief calls were announced.
    EXPECT_EQ(recorder.count(), 3u);  // restores announce nothing
}

TEST_F(BeliefFixture, RestoreRefusesWhatWouldBreakTheStore) {
    struct Case {
        const char* name;
        std::uint64_t id;
        double confidence;
        double uncertainty;
        double history_value;
    };
    const Case cases[] = {
        {"id 0", 0, 0.5, 0.5, 0.5},
        {"id 2^63", 1ULL << 63, 0.5, 0.5, 0.5},
        {"highest id", std::numeric_limits<std::uint64_t>::max(), 0.5, 0.5, 0.5},
        {"NaN confidence", 7, kBeNaN, 0.5, 0.5},
        {"infinite confidence", 7, kBeInf, 0.5, 0.5},
        {"infinite uncertainty", 7, 0.5, -kBeInf, 0.5},
        {"NaN in the history", 7, 0.5, 0.5, kBeNaN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Belief b;
        b.id = c.id;
        b.confidence = c.confidence;
        b.uncertainty = c.uncertainty;
        // A history entry's fields are old confidence, new confidence, reason, timestamp and
        // evidence ids.
        b.history.push_back({0.1, c.history_value, "decay", 1, {}});
        EXPECT_FALSE(engine.restore_belief(b));
    }
    EXPECT_EQ(engine.belief_count(), 0u);

    // The highest id allowed leaves the counter without wrapping to 0.
    Belief top;
    // 2^63 − 1 is the highest id a restore accepts; the next created id is then 2^63, so the
    // counter has not wrapped to 0.
    top.id = (1ULL << 63) - 1;
    EXPECT_TRUE(engine.restore_belief(top));
    EXPECT_EQ(engine.create_belief("a", "b", "c", {}, {}, 0.5).id, 1ULL << 63);
}

TEST_F(BeliefFixture, RestoreFillsAMissingUncertaintyOnlyForAPositiveConfidence) {
    struct Case {
        double confidence, uncertainty, stored;
    };
    // An uncertainty of 0 or below becomes 1 − confidence when the confidence is above 0 (0.8
    // gives 0.2). With a confidence of 0 it stays 0, and a positive uncertainty such as 0.05 is
    // kept.
    const Case cases[] = {{0.8, 0.0, 0.2}, {0.8, -1.0, 0.2}, {0.0, 0.0, 0.0}, {0.8, 0.05, 0.05}};
    std::uint64_t id = 1;
    for (const auto& c : cases) {
        Belief b;
        b.id = id;
        b.confidence = c.confidence;
        b.uncertainty = c.uncertainty;
        ASSERT_TRUE(engine.restore_belief(b));
        EXPECT_NEAR(engine.get_belief(id)->uncertainty, c.stored, 1e-12) << c.confidence << " " << c.uncertainty;
        EXPECT_DOUBLE_EQ(engine.get_belief(id)->confidence, c.confidence);
        ++id;
    }
}

TEST_F(BeliefFixture, AGraphStreamEventBecomesANamedBelief) {
    const auto cursor = add_entity(100, "Cursor");
    const auto git = add_entity(200, "git");
    const auto edge = add_edge(cursor, git, 0.6f);
    // The event is handled directly on the test thread, without the bus or the dispatcher.
    engine.on_graph_stream_event(opened(edge, cursor, git));

    const auto all = engine.get_all_beliefs();
    ASSERT_EQ(all.size(), 1u);
    const Belief& b = all[0];
    EXPECT_EQ(b.subject, "Cursor");
    EXPECT_EQ(b.predicate, "blocks");
    EXPECT_EQ(b.object, "git");
    // The confidence is the edge's float widened to double, so it equals static_cast<double>(0.6f)
    // exactly and is not 0.6.
    EXPECT_EQ(b.confidence, static_cast<double>(0.6f));
    // Uncertainty is 1 − confidence; the float rounding of 0.6f needs the 1e-6 tolerance.
    EXPECT_NEAR(b.uncertainty, 0.4, 1e-6);
    EXPECT_EQ(b.evidence_fact_ids, std::vector<std::uint64_t>{edge});
    EXPECT_STREQ(provenance_source_to_string(b.provenance.source), "belief_engine");
    EXPECT_EQ(b.provenance.source_id, std::to_string(edge));
    // The provenance time is taken from the event, while created_at_ns comes from the clock.
    EXPECT_EQ(b.provenance.timestamp_ns, 1000u);
    EXPECT_EQ(b.created_at_ns, clock.now_ns());
    EXPECT_TRUE(b.history.empty());

    const auto seen = recorder.events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].reason, BeliefUpdateReason::NEW_FACT);
    // A creation is announced with a default old belief (id 0) and NEW_FACT as the reason.
    EXPECT_EQ(seen[0].old_belief.id, 0u);
    EXPECT_EQ(seen[0].new_belief.id, b.id);
}

TEST_F(BeliefFixture, AnEdgeThatOpensAndClosesGivesTwoBeliefsOfOneStatement) {
    const auto a = add_entity(100, "make");
    const auto b = add_entity(200, "cc1plus");
    const auto c = add_entity(300, "ld");
    const auto first = add_edge(a, b, 0.7f, 1);
    const auto second = add_edge(c, b, 0.8f, 1);
    engine.on_graph_stream_event(opened(first, a, b, 1));
    // Closing an edge adds a second belief with the same statement and evidence, stamped with the
    // close's time of 5000.
    engine.on_graph_stream_event(closed(first, 5000));
    // A close whose source the collector did not know.
    engine.on_graph_stream_event(closed(second, 6000, false));

    const auto all = engine.get_all_beliefs();
    ASSERT_EQ(all.size(), 3u);
    for (const auto& i : {0, 1}) {
        // Edge type 1 gives the predicate "feeds".
        EXPECT_EQ(all[i].subject + " " + all[i].predicate + " " + all[i].object, "make feeds cc1plus");
        EXPECT_EQ(all[i].evidence_fact_ids, std::vector<std::uint64_t>{first});
    }
    EXPECT_EQ(all[1].provenance.timestamp_ns, 5000u);
    EXPECT_EQ(all[2].subject, "ld");
    EXPECT_EQ(all[2].evidence_fact_ids, std::vector<std::uint64_t>{second});
    // One announcement for each of the three events.
    EXPECT_EQ(recorder.count(), 3u);
}

// A close is matched on its relation and end time, not on which edge of the
// relation closed last: the stream may deliver it after the relation has
// opened and closed again. One without a source is found among many edges
// into its target, however far back, and past any number of newer ones when
// it is the last closed of its type and key.
TEST_F(BeliefFixture, ClosesFindTheEdgeThatEndedAtTheirTime) {
    const auto a = add_entity(100, "make");
    const auto b = add_entity(200, "cc1plus");
    const auto c = add_entity(300, "ld");
    // Type 1 and key 5. A second edge of the same relation opens and closes afterwards, so
    // close_first must be matched on its end time of 5000.
    const auto first = add_edge(a, b, 0.7f, 1, 5);
    const auto close_first = closed(first, 5000);
    const auto second = add_edge(a, b, 0.4f, 1, 5);
    const auto close_second = closed(second, 6000);
    const auto old = add_edge(c, b, 0.3f, 2, 9);
    const auto close_old = closed(old, 7000, false);
    // Forty newer closed edges from ld into cc1plus, all of type 2, arrive after old; the
    // sourceless close_old still has to reach old by its end time.
    for (int i = 0; i < 40; ++i) closed(add_edge(c, b, 0.9f, 2), 8000 + i, false);
    // Ended last into a hub of its type and key, behind more newer edges into
    // that hub than a search reads.
    const auto hub = add_entity(400, "sh");
    const auto waited = add_edge(c, hub, 0.6f, 1, 77);
    // Five thousand newer open edges into the hub, of the same type as waited.
    for (int i = 0; i < 5000; ++i) add_edge(a, hub, 0.2f, 1);
    const auto close_waited = closed(waited, 9000, false);

    engine.on_graph_stream_event(close_first);
    engine.on_graph_stream_event(close_second);
    engine.on_graph_stream_event(close_old);
    engine.on_graph_stream_event(close_waited);
    const auto all = engine.get_all_beliefs();
    ASSERT_EQ(all.size(), 4u);
    // Each close must give exactly one belief whose evidence is the edge it ended.
    const std::uint64_t expected[] = {first, second, old, waited};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(all[i].evidence_fact_ids, std::vector<std::uint64_t>{expected[i]}) << i;
    EXPECT_EQ(all[2].subject, "ld");
    EXPECT_EQ(all[3].subject, "ld");
}

TEST_F(BeliefFixture, PredicatesFollowTheEdgeTypeAndUnknownEntitiesKeepTheirIds) {
    const struct {
        std::uint8_t type;
        const char* predicate;
    } cases[] = {{0, "blocks"}, {1, "feeds"}, {2, "spawned"}, {3, "contends"}, {7, "interacts with"}, {255, "interacts with"}};
    for (const auto& c : cases) {
        // Entities 41 and 42 were never added to the graph, so the belief names them "entity_41"
        // and "entity_42".
        const auto edge = add_edge(41, 42, 0.5f, c.type);
        engine.on_graph_stream_event(opened(edge, 41, 42, c.type));
        // Ids start at 1 and each event adds one belief, so the newest belief's id equals the
        // count.
        const auto b = engine.get_belief(engine.belief_count());
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(b->predicate, c.predicate) << int(c.type);
        EXPECT_EQ(b->subject, "entity_41");
        EXPECT_EQ(b->object, "entity_42");
    }
}

TEST_F(BeliefFixture, EventsWithoutAPositiveFiniteEdgeConfidenceCreateNothing) {
    const auto zero = add_edge(1, 2, 0.0f);
    const auto nan = add_edge(1, 2, std::numeric_limits<float>::quiet_NaN());
    const auto inf = add_edge(1, 2, std::numeric_limits<float>::infinity());
    const auto negative = add_edge(1, 2, -0.5f);
    // Zero, NaN, infinite and negative confidences, and an edge id (999) that is not in the graph,
    // all create nothing.
    for (auto id : {zero, nan, inf, negative, std::uint64_t{999}}) engine.on_graph_stream_event(opened(id, 1, 2));
    // A close that matches no edge (wrong end time).
    auto close = closed(add_edge(1, 2, 0.9f), 7000);
    // The end time is moved one past the edge's real end, so the close matches no edge.
    close.end_ts = close.timestamp_ns = 7001;
    engine.on_graph_stream_event(close);
    EXPECT_EQ(engine.belief_count(), 0u);
    EXPECT_EQ(recorder.count(), 0u);
}

TEST_F(BeliefFixture, UpdateRecordsTheChangeAndRefusesNonFiniteNumbers) {
    const auto id = engine.create_belief("a", "blocks", "b", {4}, {}, 0.5).id;
    clock.advance_ns(10);
    // Evidence is appended without removing duplicates: {4} plus {4, 8} gives {4, 4, 8}. The
    // confidence of 1.5 is stored as given.
    engine.update_belief(id, 1.5, BeliefUpdateReason::OBSERVATION_CONFIRMS, {4, 8});
    // A reason outside the enum is stored in the history as "unknown", and the announcement still
    // carries it.
    engine.update_belief(id, 0.2, static_cast<BeliefUpdateReason>(9), {});
    // NaN, −∞ and an unknown id (999) are each ignored: no history, no announcement.
    engine.update_belief(id, kBeNaN, BeliefUpdateReason::DECAY, {});
    engine.update_belief(id, -kBeInf, BeliefUpdateReason::DECAY, {});
    engine.update_belief(999, 0.9, BeliefUpdateReason::DECAY, {});

    const Belief b = *engine.get_belief(id);
    // The last accepted update leaves 0.2, and uncertainty 1 − 0.2 = 0.8.
    EXPECT_DOUBLE_EQ(b.confidence, 0.2);
    EXPECT_DOUBLE_EQ(b.uncertainty, 0.8);
    EXPECT_EQ(b.updated_at_ns, clock.now_ns());
    EXPECT_EQ(b.evidence_fact_ids, (std::vector<std::uint64_t>{4, 4, 8}));
    ASSERT_EQ(b.history.size(), 2u);
    EXPECT_EQ(b.history[0].reason, "observation_confirms");
    EXPECT_DOUBLE_EQ(b.history[0].new_confidence, 1.5);  // not clamped
    EXPECT_EQ(b.history[0].evidence_ids, (std::vector<std::uint64_t>{4, 8}));
    EXPECT_EQ(b.history[1].reason, "unknown");

    const auto seen = recorder.events();
    // The creation plus the two accepted updates make three announcements.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_DOUBLE_EQ(seen[1].old_belief.confidence, 0.5);
    EXPECT_EQ(seen[1].old_belief.evidence_fact_ids, std::vector<std::uint64_t>{4});
    EXPECT_EQ(seen[1].new_belief.evidence_fact_ids, (std::vector<std::uint64_t>{4, 4, 8}));
    EXPECT_EQ(seen[2].reason, static_cast<BeliefUpdateReason>(9));
}

TEST_F(BeliefFixture, DecayLowersEveryBeliefByOnePercentAtOneTime) {
    const auto a = engine.create_belief("a", "blocks", "b", {}, {}, 1.0).id;
    const auto b = engine.create_belief("c", "blocks", "d", {}, {}, 0.5).id;
    clock.advance_ns(77);
    // Each confidence is multiplied by 0.99: 1.0 becomes 0.99 and 0.5 becomes 0.495, with
    // uncertainty 1 − confidence.
    engine.decay_all_beliefs();
    const Belief ba = *engine.get_belief(a);
    EXPECT_NEAR(ba.confidence, 0.99, 1e-12);
    EXPECT_NEAR(ba.uncertainty, 0.01, 1e-12);
    ASSERT_EQ(ba.history.size(), 1u);
    EXPECT_EQ(ba.history[0].reason, "decay");
    // Both decay entries carry one timestamp, so the pass reads the clock once for all beliefs.
    EXPECT_EQ(ba.history[0].timestamp_ns, engine.get_belief(b)->history[0].timestamp_ns);
    EXPECT_NEAR(engine.get_belief(b)->confidence, 0.495, 1e-12);
    const auto seen = recorder.events();
    // Two creations, then one decay announcement for each belief.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].reason, BeliefUpdateReason::DECAY);
}

TEST_F(BeliefFixture, QueriesCopyBySubjectAndByConfidence) {
    engine.create_belief("x", "blocks", "1", {}, {}, 0.4);
    engine.create_belief("y", "blocks", "2", {}, {}, 0.9);
    engine.create_belief("x", "blocks", "3", {}, {}, 0.5);
    engine.create_belief("z", "blocks", "4", {}, {}, kBeNaN);

    std::vector<double> got;
    // At or above 0.5, from highest down: 0.9, then 0.5; 0.4 is left out.
    for (const auto& b : engine.get_beliefs_by_confidence(0.5)) got.push_back(b.confidence);
    EXPECT_EQ(got, (std::vector<double>{0.9, 0.5}));
    // A NaN confidence fails every comparison, so even a threshold of −1 returns only the three
    // finite beliefs.
    EXPECT_EQ(engine.get_beliefs_by_confidence(-1.0).size(), 3u);  // never the NaN one

    const auto xs = engine.get_beliefs_for_subject("x");
    ASSERT_EQ(xs.size(), 2u);
    // A subject's beliefs come back in id order.
    EXPECT_EQ(xs[0].object, "1");
    EXPECT_EQ(xs[1].object, "3");
    EXPECT_TRUE(engine.get_beliefs_for_subject("nobody").empty());
    EXPECT_EQ(engine.get_all_beliefs().size(), 4u);
    // The visit lends the same beliefs in the same (id) order, nothing copied.
    std::vector<std::uint64_t> listed, visited;
    for (const auto& b : engine.get_all_beliefs()) listed.push_back(b.id);
    engine.for_each_belief([&](const Belief& b) { visited.push_back(b.id); });
    EXPECT_EQ(visited, listed);
}

TEST_F(BeliefFixture, ExplanationShowsBoundsAndHistory) {
    Belief b;
    b.id = 3;
    b.subject = "Cursor";
    b.predicate = "blocks";
    b.object = "git";
    b.confidence = 0.9;
    b.uncertainty = 0.3;
    b.history.push_back({0.5, 0.75, "user_feedback", 123, {}});
    b.history.push_back({0.75, 0.9, "calibration", 456, {}});
    ASSERT_TRUE(engine.restore_belief(b));

    const EngineOutput out = engine.explain_belief(3);
    EXPECT_EQ(out.result_type, "belief_explanation");
    EXPECT_EQ(out.result, "Cursor blocks git");
    EXPECT_DOUBLE_EQ(out.confidence, 0.9);
    // The bounds are confidence ± uncertainty, held within [0, 1]: 0.9 − 0.3 = 0.6, and 0.9 + 0.3
    // = 1.2 becomes 1.0.
    EXPECT_NEAR(out.uncertainty_bounds.first, 0.6, 1e-12);
    EXPECT_DOUBLE_EQ(out.uncertainty_bounds.second, 1.0);
    // Each history entry becomes "[timestamp] reason: old → new; " in order, including the
    // trailing separator.
    EXPECT_EQ(out.reasoning_steps,
              "[123] user_feedback: 0.5 \u2192 0.75; [456] calibration: 0.75 \u2192 0.9; ");

    // A missing id gives "Belief not found" with confidence 0, the engine's own provenance source
    // and no steps.
    const EngineOutput none = engine.explain_belief(4);
    EXPECT_EQ(none.result, "Belief not found");
    EXPECT_EQ(none.confidence, 0.0);
    EXPECT_EQ(none.provenance.source, ProvenanceSource::BELIEF_ENGINE);
    EXPECT_TRUE(none.reasoning_steps.empty());
}

TEST_F(BeliefFixture, ConfidenceFromEvidenceAveragesEdgesAndCountsMissingOnesAsHalf) {
    const auto e1 = add_edge(1, 2, 0.6f);
    const auto e2 = add_edge(1, 2, 1.0f);
    // No evidence gives 0.
    EXPECT_EQ(engine.compute_confidence_from_evidence({}), 0.0);
    // An edge id missing from the graph counts as 0.5: (0.6 + 0.5) / 2 = 0.55.
    EXPECT_NEAR(engine.compute_confidence_from_evidence({e1, 999}), 0.55, 1e-6);
    // A repeated id is counted each time it appears: (1.0 + 1.0) / 2 = 1.0.
    EXPECT_DOUBLE_EQ(engine.compute_confidence_from_evidence({e2, e2}), 1.0);
}

TEST_F(BeliefFixture, DependenciesAreLinkedOnceOnBothEnds) {
    const auto a = engine.create_belief("a", "p", "b", {}, {}, 0.5).id;
    const auto b = engine.create_belief("b", "p", "c", {}, {}, 0.5).id;
    engine.add_belief_dependency(a, b);
    // The repeated link is kept once, a self-link is accepted, and a link to an unknown id (99) is
    // refused.
    engine.add_belief_dependency(a, b);
    engine.add_belief_dependency(a, a);
    engine.add_belief_dependency(a, 99);
    // add_belief_dependency(x, y) lists y among x's dependencies and x among y's dependents.
    EXPECT_EQ(engine.get_belief_dependencies(a), (std::vector<std::uint64_t>{b, a}));
    EXPECT_EQ(engine.get_dependent_beliefs(b), std::vector<std::uint64_t>{a});
    EXPECT_EQ(engine.get_dependent_beliefs(a), std::vector<std::uint64_t>{a});
    EXPECT_TRUE(engine.get_belief_dependencies(99).empty());
}

TEST_F(BeliefFixture, ClearAllEmptiesEverythingAndRestartsIds) {
    const auto id = engine.create_belief("a", "p", "b", {}, {}, 0.5).id;
    engine.add_feedback(id, true, "user");
    engine.add_feedback(id, true, "user");
    // Three feedbacks give the belief enough history for drift detection to report it.
    engine.add_feedback(id, true, "user");
    ASSERT_EQ(engine.detect_belief_drift().size(), 1u);
    engine.clear_all();
    EXPECT_EQ(engine.belief_count(), 0u);
    EXPECT_EQ(engine.feedback_source_count(), 0u);
    EXPECT_EQ(engine.drift_cache_size(), 0u);
    EXPECT_TRUE(engine.get_beliefs_for_subject("a").empty());
    // Ids restart at 1 after clearing.
    EXPECT_EQ(engine.create_belief("a", "p", "b", {}, {}, 0.5).id, 1u);
}

// ---- Bounds ----

TEST_F(BeliefFixture, PastTheCapTheLowestIdLeavesWithItsIndexesDriftAndLinks) {
    constexpr std::size_t kOver = 50;
    for (std::size_t i = 0; i < BeliefEngine::kMaxBeliefs; ++i) {
        // Beliefs 1 to 3 have subjects of their own; every other belief shares "shared".
        engine.create_belief(i < 3 ? "old" + std::to_string(i) : "shared", "p", "o", {}, {}, 0.5);
    }
    // Belief 2 drifts and belief 5 depends on belief 1.
    for (int i = 0; i < 3; ++i) engine.update_belief(2, 0.1 * i, BeliefUpdateReason::INFERENCE, {});
    ASSERT_EQ(engine.detect_belief_drift().size(), 1u);
    engine.add_belief_dependency(5, 1);

    // Each creation past the cap evicts the lowest id, so ids 1 to 50 leave, belief 2's drift
    // entry and belief 1's link among them.
    for (std::size_t i = 0; i < kOver; ++i) engine.create_belief("shared", "p", "o", {}, {}, 0.5);
    EXPECT_EQ(engine.belief_count(), BeliefEngine::kMaxBeliefs);
    const auto all = engine.get_all_beliefs();
    // The store now holds ids 51 to kMaxBeliefs + 50.
    EXPECT_EQ(all.front().id, kOver + 1);
    EXPECT_EQ(all.back().id, BeliefEngine::kMaxBeliefs + kOver);
    EXPECT_FALSE(engine.get_belief(kOver).has_value());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(engine.get_beliefs_for_subject("old" + std::to_string(i)).empty());
    const auto shared = engine.get_beliefs_for_subject("shared");
    ASSERT_EQ(shared.size(), BeliefEngine::kMaxBeliefs);
    EXPECT_EQ(shared.front().id, kOver + 1);
    EXPECT_EQ(engine.drift_cache_size(), 0u);
    // The lookup by id still finds the right belief after records have been taken over.
    EXPECT_EQ(engine.get_belief(kOver + 1)->id, kOver + 1);

    // Subjects that left come back, and new ones arrive, each on its own.
    const auto back = engine.create_belief("old1", "p", "o", {}, {}, 0.5).id;
    const auto fresh = engine.create_belief("fresh", "p", "o", {}, {}, 0.5).id;
    const struct {
        const char* subject;
        std::vector<std::uint64_t> ids;
    } expected[] = {{"old0", {}}, {"old1", {back}}, {"old2", {}}, {"fresh", {fresh}}};
    for (const auto& e : expected) {
        std::vector<std::uint64_t> ids;
        for (const Belief& b : engine.get_beliefs_for_subject(e.subject)) ids.push_back(b.id);
        EXPECT_EQ(ids, e.ids) << e.subject;
    }
}

TEST_F(BeliefFixture, EvictingABeliefUnlinksItFromTheSurvivors) {
    for (std::size_t i = 0; i < BeliefEngine::kMaxBeliefs; ++i) engine.create_belief("s", "p", "o", {}, {}, 0.5);
    // Belief 1 is both a dependency of 7 and a dependent of 8; evicting it must clear both links.
    engine.add_belief_dependency(7, 1);
    engine.add_belief_dependency(1, 8);
    engine.create_belief("s", "p", "o", {}, {}, 0.5);
    EXPECT_TRUE(engine.get_belief_dependencies(7).empty());
    EXPECT_TRUE(engine.get_dependent_beliefs(8).empty());
}

TEST_F(BeliefFixture, AFullStoreKeepsTheHighestIdsOnRestore) {
    // The oldest stored belief names 50, saved with it before 50 was evicted.
    Belief first;
    first.id = 100;
    // Belief 100 names 50 among its dependents, so a refused restore of 50 must leave that link in
    // place.
    first.dependent_belief_ids = {50};
    // Enough history to be measured for drift.
    first.history = {{0.5, 0.6, "decay", 1, {}}, {0.6, 0.7, "decay", 2, {}}, {0.7, 0.9, "decay", 3, {}}};
    ASSERT_TRUE(engine.restore_belief(first));
    // Fills the store with ids 100 to 100 + kMaxBeliefs − 1.
    for (std::size_t i = 1; i < BeliefEngine::kMaxBeliefs; ++i) restored(100 + i, 0.5);
    engine.detect_belief_drift();
    ASSERT_EQ(engine.drift_cache_size(), 1u);
    Belief low;
    low.id = 50;
    low.dependency_belief_ids = {100};
    // With the store full, an id below the lowest one held (100) is refused instead of evicting
    // anything.
    EXPECT_FALSE(engine.restore_belief(low));
    EXPECT_FALSE(engine.get_belief(50).has_value());
    // A refused restore leaves the store as it found it: links and drift cache.
    EXPECT_EQ(engine.get_dependent_beliefs(100), (std::vector<std::uint64_t>{50}));
    EXPECT_EQ(engine.drift_cache_size(), 1u);
    EXPECT_EQ(engine.belief_count(), BeliefEngine::kMaxBeliefs);
    Belief high;
    high.id = 1'000'000;
    // A higher id evicts the lowest, 100, and moves the next created id to 1'000'001.
    EXPECT_TRUE(engine.restore_belief(high));
    EXPECT_FALSE(engine.get_belief(100).has_value());
    EXPECT_EQ(engine.belief_count(), BeliefEngine::kMaxBeliefs);
    EXPECT_EQ(engine.create_belief("a", "b", "c", {}, {}, 0.5).id, 1'000'001u);
}

TEST_F(BeliefFixture, HistoryAndEvidenceKeepTheirNewestEntries) {
    const auto id = engine.create_belief("a", "p", "b", {}, {}, 0.5).id;
    // Update i sets 1 / i, so once the oldest 44 entries have been dropped the first one kept is
    // from update 45, that is 1/45.
    const std::size_t updates = BeliefEngine::kMaxHistory + 44;
    for (std::size_t i = 1; i <= updates; ++i) {
        // Each update adds four copies of i, so the newest ids kept end with the last update's
        // number.
        engine.update_belief(id, 1.0 / static_cast<double>(i), BeliefUpdateReason::INFERENCE, {i, i, i, i});
    }
    const Belief b = *engine.get_belief(id);
    ASSERT_EQ(b.history.size(), BeliefEngine::kMaxHistory);
    EXPECT_DOUBLE_EQ(b.history.back().new_confidence, 1.0 / static_cast<double>(updates));
    EXPECT_DOUBLE_EQ(b.history.front().new_confidence, 1.0 / 45.0);
    ASSERT_EQ(b.evidence_fact_ids.size(), BeliefEngine::kMaxEvidenceIds);
    EXPECT_EQ(b.evidence_fact_ids.back(), updates);

    Belief big;
    big.id = 77;
    // One entry over the cap; the restore keeps the newest, the one set to 0.3 below.
    big.history.assign(BeliefEngine::kMaxHistory + 1, Belief::HistoryEntry{0.1, 0.2, "decay", 1, {}});
    big.history.back().new_confidence = 0.3;
    ASSERT_TRUE(engine.restore_belief(big));
    EXPECT_EQ(engine.get_belief(77)->history.size(), BeliefEngine::kMaxHistory);
    EXPECT_DOUBLE_EQ(engine.get_belief(77)->history.back().new_confidence, 0.3);
}

// A full store hands the lowest belief's record to the next one, by the graph
// stream and by create_belief alike: nothing of the evicted belief may show.
TEST_F(BeliefFixture, ABeliefTakingAnEvictedOnesPlaceShowsNothingOfIt) {
    for (std::uint64_t id = 1; id <= BeliefEngine::kMaxBeliefs; ++id) {
        Belief b;
        b.id = id;
        // The long strings hold their own heap buffers, so any text left over in a record taken
        // over after eviction would show in the checks below.
        b.subject = "a subject long enough to live outside the string itself #" + std::to_string(id);
        b.predicate = "a predicate long enough to live outside the string itself";
        b.object = "an object long enough to live outside the string itself";
        b.confidence = 0.9;
        b.uncertainty = 0.3;
        b.created_at_ns = b.updated_at_ns = 7;
        b.evidence_fact_ids = {91, 92, 93};
        b.evidence_belief_ids = {id + 1};
        b.dependency_belief_ids = {id + 1};
        b.dependent_belief_ids = {id + 2};
        b.provenance = Provenance{5, ProvenanceSource::USER_FEEDBACK, "a source id long enough to allocate", 9,
                                  {1, 2}, "a description long enough to allocate", 0.4};
        b.history.assign(4, Belief::HistoryEntry{0.1, 0.9, "inference", 8, {4, 5}});
        ASSERT_TRUE(engine.restore_belief(b));
    }
    // Each restored belief has four history entries, so all of them are in the drift cache.
    ASSERT_EQ(engine.detect_belief_drift().size(), BeliefEngine::kMaxBeliefs);
    engine.start();
    const auto cursor = add_entity(100, "Cursor");
    const auto git = add_entity(200, "git");
    const auto edge = add_edge(cursor, git, 0.6f, 1);
    // The stream event evicts belief 1 and the create_belief call after it evicts belief 2.
    engine.on_graph_stream_event(opened(edge, cursor, git, 1));
    const Belief made = engine.create_belief("a", "p", "b", {}, {}, 0.5);

    for (const std::uint64_t id : {std::uint64_t{1}, std::uint64_t{2}}) EXPECT_FALSE(engine.get_belief(id).has_value());
    // Only the two evicted beliefs left the drift cache.
    EXPECT_EQ(engine.drift_cache_size(), BeliefEngine::kMaxBeliefs - 2);
    EXPECT_TRUE(engine.get_beliefs_for_subject("a subject long enough to live outside the string itself #1").empty());

    // The restores raised the next id to kMaxBeliefs + 1, so the streamed belief got that id and
    // the created one the id after it.
    const Belief streamed = *engine.get_belief(BeliefEngine::kMaxBeliefs + 1);
    const Belief created = *engine.get_belief(BeliefEngine::kMaxBeliefs + 2);
    EXPECT_EQ(created.subject + " " + created.predicate + " " + created.object, "a p b");
    EXPECT_EQ(created.id, made.id);
    EXPECT_EQ(streamed.subject + " " + streamed.predicate + " " + streamed.object, "Cursor feeds git");
    EXPECT_EQ(streamed.evidence_fact_ids, std::vector<std::uint64_t>{edge});
    EXPECT_EQ(streamed.provenance.source, ProvenanceSource::BELIEF_ENGINE);
    EXPECT_EQ(streamed.provenance.source_id, std::to_string(edge));
    EXPECT_EQ(streamed.provenance.timestamp_ns, 1000u);
    EXPECT_EQ(streamed.created_at_ns, clock.now_ns());
    EXPECT_EQ(streamed.updated_at_ns, clock.now_ns());
    EXPECT_EQ(streamed.confidence, static_cast<double>(0.6f));
    for (const Belief& b : {streamed, created}) {
        SCOPED_TRACE(b.id);
        EXPECT_TRUE(b.evidence_belief_ids.empty());
        EXPECT_TRUE(b.dependency_belief_ids.empty());
        EXPECT_TRUE(b.dependent_belief_ids.empty());
        EXPECT_TRUE(b.history.empty());
        EXPECT_EQ(b.provenance.id, 0u);
        EXPECT_TRUE(b.provenance.evidence_ids.empty());
        EXPECT_TRUE(b.provenance.description.empty());
        EXPECT_EQ(b.provenance.confidence, 0.0);
        EXPECT_NEAR(b.uncertainty, 1.0 - b.confidence, 1e-9);
    }
    EXPECT_TRUE(created.evidence_fact_ids.empty());
    // A belief made with create_belief carries the COLLECTOR source and no source id.
    EXPECT_EQ(created.provenance.source, ProvenanceSource::COLLECTOR);
    EXPECT_TRUE(created.provenance.source_id.empty());
    // The announcements carry the beliefs as stored.
    const auto seen = recorder.events();
    // Restores announce nothing, so only the two new beliefs were announced.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].new_belief.provenance.source_id, streamed.provenance.source_id);
    EXPECT_TRUE(seen[0].new_belief.history.empty());
    EXPECT_EQ(seen[1].new_belief.subject, "a");
    EXPECT_EQ(seen[0].old_belief.id, 0u);
    EXPECT_TRUE(seen[0].old_belief.subject.empty());
}

// Restores may put a lower id after higher ones in a subject's list, so the
// lowest id can leave from its head, its middle or its tail.
TEST_F(BeliefFixture, SubjectListsKeepTheirOrderWhereverTheLowestIdLeaves) {
    const struct {
        std::uint64_t id;
        const char* subject;
    } restores[] = {{20, "x"}, {5, "x"}, {30, "x"}, {40, "w"}, {3, "w"}, {10, "y"}};
    // Restores append to a subject's list in call order, so x holds 20, 5, 30 with the lower id in
    // the middle.
    for (const auto& r : restores) {
        Belief b;
        b.id = r.id;
        b.subject = r.subject;
        ASSERT_TRUE(engine.restore_belief(b));
    }
    auto be_subject_ids = [&](const std::string& subject) {
        std::vector<std::uint64_t> ids;
        for (const Belief& b : engine.get_beliefs_for_subject(subject)) ids.push_back(b.id);
        return ids;
    };
    using Ids = std::vector<std::uint64_t>;
    EXPECT_EQ(be_subject_ids("x"), (Ids{20, 5, 30}));
    while (engine.belief_count() < BeliefEngine::kMaxBeliefs) engine.create_belief("z", "p", "o", {}, {}, 0.5);

    engine.create_belief("w", "p", "o", {}, {}, 0.5);  // 3 leaves from w's tail
    // The highest restored id is 40, so created ids start at 41; kMaxBeliefs − 6 fillers take ids
    // 41 to kMaxBeliefs + 34, and this w belief takes kMaxBeliefs − 6 + 41.
    const std::uint64_t w_new = BeliefEngine::kMaxBeliefs - std::size(restores) + 41;
    EXPECT_EQ(be_subject_ids("w"), (Ids{40, w_new}));
    engine.create_belief("z", "p", "o", {}, {}, 0.5);  // 5 from x's middle
    EXPECT_EQ(be_subject_ids("x"), (Ids{20, 30}));
    engine.create_belief("z", "p", "o", {}, {}, 0.5);  // 10, y's only one
    EXPECT_TRUE(be_subject_ids("y").empty());
    engine.create_belief("y", "p", "o", {}, {}, 0.5);  // 20 from x's head
    EXPECT_EQ(be_subject_ids("x"), (Ids{30}));
    // The y belief comes three creations after w's, so its id is w_new + 3.
    EXPECT_EQ(be_subject_ids("y"), (Ids{w_new + 3}));
    EXPECT_EQ(be_subject_ids("w"), (Ids{40, w_new}));
    EXPECT_EQ(engine.belief_count(), BeliefEngine::kMaxBeliefs);
}

// An announcement's block is kept for the next one on the thread that
// destroyed it; a subclass of another size must never be given such a block.
TEST(BeliefUpdatedEventBlocks, OnlyAnnouncementsOfTheirOwnSizeAreRecycled) {
#ifdef __SANITIZE_ADDRESS__
    // Under the address sanitizer no block is kept, so the counts checked here would never change.
    GTEST_SKIP() << "the address sanitizer frees every block";
#endif
    using Blocks = detail::AnnouncementBlocks;
    // A subclass 512 bytes larger, so its objects do not fit an announcement's block.
    struct Annotated : BeliefUpdatedEvent {
        using BeliefUpdatedEvent::BeliefUpdatedEvent;
        char note[512] = {};
    };
    const std::size_t before = Blocks::held();
    // Taking a held block, if one is there, lowers the count by one.
    auto* announcement = new BeliefUpdatedEvent(Belief{});
    if (before > 0) {
        EXPECT_EQ(Blocks::held(), before - 1);
    }
    delete static_cast<event_bus::Event*>(announcement);
    const std::size_t kept = Blocks::held();
    // Deleting through the base pointer returns the block: the count is back to what it was, or 1
    // if it started at 0.
    EXPECT_EQ(kept, std::max<std::size_t>(before, 1));
    auto* annotated = new Annotated(Belief{});
    annotated->note[511] = 'x';  // past an announcement's size
    // The larger object neither takes a held block nor gives one back.
    EXPECT_EQ(Blocks::held(), kept);
    delete static_cast<event_bus::Event*>(annotated);
    EXPECT_EQ(Blocks::held(), kept);
}

// An announcement's evidence list may be copied into the buffer of one
// destroyed before it on the thread: it holds its own belief's ids and no
// other's, however long or short the list before it was.
TEST(BeliefUpdatedEventBlocks, AnEvidenceListCarriesOnlyItsOwnBeliefsIds) {
    using Ids = std::vector<std::uint64_t>;
    // Lists of 5, 1, 0, 2, 40 and 1 ids, run twice so the second round reuses buffers left by the
    // first.
    const std::vector<Ids> lists = {{1, 2, 3, 4, 5}, {9}, {}, {7, 8}, Ids(40, 6), {11}};
    std::vector<std::unique_ptr<BeliefUpdatedEvent>> live;
    for (int round = 0; round < 2; ++round) {
        for (const Ids& ids : lists) {
            Belief b;
            // The id follows the list's length, so each belief differs from the one before it.
            b.id = ids.size() + 1;
            b.subject = "s";
            b.evidence_fact_ids = ids;
            live.push_back(std::make_unique<BeliefUpdatedEvent>(b));
            EXPECT_EQ(live.back()->new_belief.evidence_fact_ids, ids);
            EXPECT_EQ(live.back()->new_belief.subject, "s");
            EXPECT_TRUE(live.back()->old_belief.evidence_fact_ids.empty());
            // Every other one is delivered at once, its buffer free for the next.
            if (live.size() % 2 == 0) live.erase(live.begin());
        }
    }
    // The survivors must still hold their own subject after all the reuse.
    for (std::size_t i = 0; i < live.size(); ++i) EXPECT_FALSE(live[i]->new_belief.subject.empty()) << i;
}

// A creation's announcement is built member by member: it carries every
// member of the belief, the old belief default and the reason a new fact.
TEST(BeliefUpdatedEventBlocks, ACreationsAnnouncementCarriesEveryMember) {
    Belief b;
    b.id = 7;
    b.created_at_ns = 11;
    b.updated_at_ns = 12;
    b.subject = "a subject long enough to live outside the string itself";
    b.predicate = "blocks";
    b.object = "git";
    b.confidence = 0.75;
    b.uncertainty = 0.25;
    b.evidence_fact_ids = {3, 4};
    b.evidence_belief_ids = {5};
    b.dependency_belief_ids = {6, 8};
    b.dependent_belief_ids = {9};
    b.provenance.id = 13;
    b.provenance.source = ProvenanceSource::BELIEF_ENGINE;
    b.provenance.source_id = "42";
    b.provenance.timestamp_ns = 14;
    b.provenance.evidence_ids = {15};
    b.provenance.description = "why";
    b.provenance.confidence = 0.5;
    b.history.push_back(Belief::HistoryEntry{0.1, 0.2, "decay", 16, {17}});

    // Every member has a distinct value, so one member copied into another's place would fail a
    // check below.
    const BeliefUpdatedEvent event(b);
    const Belief& n = event.new_belief;
    EXPECT_EQ(n.id, 7u);
    EXPECT_EQ(n.created_at_ns, 11u);
    EXPECT_EQ(n.updated_at_ns, 12u);
    EXPECT_EQ(n.subject, b.subject);
    EXPECT_EQ(n.predicate, "blocks");
    EXPECT_EQ(n.object, "git");
    EXPECT_EQ(n.confidence, 0.75);
    EXPECT_EQ(n.uncertainty, 0.25);
    EXPECT_EQ(n.evidence_fact_ids, b.evidence_fact_ids);
    EXPECT_EQ(n.evidence_belief_ids, b.evidence_belief_ids);
    EXPECT_EQ(n.dependency_belief_ids, b.dependency_belief_ids);
    EXPECT_EQ(n.dependent_belief_ids, b.dependent_belief_ids);
    EXPECT_EQ(n.provenance.id, 13u);
    EXPECT_EQ(n.provenance.source, ProvenanceSource::BELIEF_ENGINE);
    EXPECT_EQ(n.provenance.source_id, "42");
    EXPECT_EQ(n.provenance.timestamp_ns, 14u);
    EXPECT_EQ(n.provenance.evidence_ids, b.provenance.evidence_ids);
    EXPECT_EQ(n.provenance.description, "why");
    EXPECT_EQ(n.provenance.confidence, 0.5);
    ASSERT_EQ(n.history.size(), 1u);
    EXPECT_EQ(n.history[0].old_confidence, 0.1);
    EXPECT_EQ(n.history[0].new_confidence, 0.2);
    EXPECT_EQ(n.history[0].reason, "decay");
    EXPECT_EQ(n.history[0].timestamp_ns, 16u);
    EXPECT_EQ(n.history[0].evidence_ids, b.history[0].evidence_ids);
    EXPECT_EQ(event.old_belief.id, 0u);
    EXPECT_TRUE(event.old_belief.subject.empty());
    EXPECT_EQ(event.reason, BeliefUpdateReason::NEW_FACT);
}

// Marks the end of what was published before it; its subscriber counts it.
class PassMarker : public event_bus::Event {
    VELMOR_EVENT_TYPE(PassMarker)

public:
    // Sent at high priority by the "test" source.
    PassMarker() : event_bus::Event("test", event_bus::EventPriority::HIGH) {}
};

// One engine over its own graph, bus and clock, all built alike.
struct StreamSide {
    StreamSide() {
        // Both sides seed the generator with 11, so they build the same graph.
        std::mt19937_64 rng(11);
        // The graph is written under its exclusive lock.
        std::lock_guard lock(graph.get_mutex());
        std::vector<std::uint64_t> ids;
        for (std::uint32_t pid = 1; pid <= 300; ++pid) {
            ids.push_back(graph.get_or_create_entity(pid, "proc-" + std::to_string(pid), 1).id);
        }
        for (std::uint64_t i = 0; i < kEdges; ++i) {
            CausalEdge edge;
            edge.src_id = ids[rng() % ids.size()];
            edge.dst_id = ids[rng() % ids.size()];
            // Types 0 to 3 only, each with a named predicate.
            edge.type = static_cast<EdgeType>(rng() % 4);
            edge.metadata = i % 40;
            edge.start_ts = 1'000 + i;
            // Confidences from 0.20 to 0.89, all positive, so every opening can make a belief.
            edge.confidence = 0.2f + static_cast<float>(rng() % 70) / 100.0f;
            graph.add_edge(edge);
            // Every odd-numbered edge's relation is closed at its own time of 9'000'000 + i, so
            // each close has a distinct end time to be matched on.
            if (i % 2 == 1) graph.close_edge_by_entities(edge.src_id, edge.dst_id, edge.type, edge.metadata, 9'000'000 + i);
        }
    }
    // The event the builder published for edge `id`: an opening names its
    // edge, a close its relation, every fifth close without its source.
    std::unique_ptr<graph_stream::GraphStreamEvent> event(std::uint64_t id) {
        // A shared lock is enough: the graph is only read here.
        std::shared_lock lock(graph.get_mutex());
        const CausalEdge& edge = graph.edges.at(id);
        auto e = std::make_unique<graph_stream::GraphStreamEvent>();
        e->dst_id = edge.dst_id;
        e->edge_type = edge.type;
        e->metadata = edge.metadata;
        // An opening names its edge; a close carries only its relation and end time, for the
        // engine to match.
        if (edge.is_open()) {
            e->kind = graph_stream::GraphStreamEvent::kEdgeAdd;
            e->edge_id = id;
            e->src_id = edge.src_id;
            e->timestamp_ns = edge.start_ts;
        } else {
            e->kind = graph_stream::GraphStreamEvent::kEdgeClose;
            e->src_id = id % 10 == 0 ? 0 : edge.src_id;
            e->timestamp_ns = e->end_ts = edge.end_ts;
        }
        return e;
    }

    static constexpr std::uint64_t kEdges = 3'000;
    velmor::testing::ManualClock clock;
    TemporalGraph graph{3600, 0.0f, clock, std::chrono::milliseconds(1)};
    event_bus::EventBus bus;
    BeliefEngine engine{bus, graph, clock};
};

// Before each pass the dispatcher lets the engine read ahead what the pass
// will look up: edges, subjects, the slots a full store gives up. That must
// only read: the same stream, handled directly or delivered by the
// dispatcher with the store full and evicting, leaves the same beliefs.
TEST(BeliefWarmUp, DeliveryByTheDispatcherLeavesWhatDirectHandlingLeaves) {
    StreamSide direct;
    StreamSide dispatched;
    std::atomic<int> markers{0};
    auto marker_sub = dispatched.bus.subscribe<PassMarker>([&](const PassMarker&) { ++markers; }, "marker");
    dispatched.bus.start_async_processing();
    dispatched.engine.start();
    // 2'500 events more than the cap, so the store fills and then evicts.
    const std::size_t events = BeliefEngine::kMaxBeliefs + 2'500;
    for (std::size_t i = 0; i < events; ++i) {
        // 7919 shares no factor with 3000, so i walks all 3000 edges before repeating; i = 1 gives
        // 1 + 1919 = 1920.
        const std::uint64_t id = 1 + (i * 7919) % StreamSide::kEdges;
        // The direct side handles each event at once on this thread; the dispatched side gets it
        // through the bus.
        direct.engine.on_graph_stream_event(*direct.event(id));
        dispatched.bus.publish(dispatched.event(id));
    }
    // The second marker follows the announcements queued while the first waited.
    for (int round = 1; round <= 2; ++round) {
        dispatched.bus.publish(std::make_unique<PassMarker>());
        while (markers.load() < round) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Both markers were delivered, so every event published before them has been handled before
    // stopping.
    dispatched.engine.stop();
    dispatched.bus.stop_async_processing();

    const auto a = direct.engine.get_all_beliefs();
    const auto b = dispatched.engine.get_all_beliefs();
    ASSERT_EQ(a.size(), BeliefEngine::kMaxBeliefs);
    ASSERT_EQ(b.size(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The same ids, statements, evidence and confidences in the same order on both sides.
        ASSERT_EQ(b[i].id, a[i].id);
        ASSERT_EQ(b[i].subject + " " + b[i].predicate + " " + b[i].object,
                  a[i].subject + " " + a[i].predicate + " " + a[i].object);
        ASSERT_EQ(b[i].evidence_fact_ids, a[i].evidence_fact_ids);
        ASSERT_EQ(b[i].confidence, a[i].confidence);
    }
    // The subject lists must match too, not only the stored beliefs.
    EXPECT_EQ(dispatched.engine.get_beliefs_for_subject("proc-7").size(),
              direct.engine.get_beliefs_for_subject("proc-7").size());
}

}  // namespace
}  // namespace velmor::intelligence
