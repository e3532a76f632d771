// Beliefs fed back into real graph edges, user feedback weighed by source,
// conflict resolution, calibration, drift and the uncertainty estimate.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "belief_fixture.h"
#include "logging/logging.h"
#include "support/wait_until.h"

namespace velmor::intelligence {
namespace {

using testing_support::BeliefFixture;
// One second in the fixture clock's nanoseconds; tests step the clock by it so each recorded
// change gets a distinct, predictable timestamp.
constexpr std::uint64_t kBfSecond = 1'000'000'000ULL;

// The expected values fit a step of 0.3 of the gap towards the belief, clamped to the range 0 to
// 1. For example, 0.5 + 0.3 × (0.9 − 0.5) = 0.62 and 0.8 + 0.3 × (0 − 0.8) = 0.56. An infinite
// belief overshoots and is clamped to 1.0. A move as small as 0.3 × 0.0005 leaves the edge
// unchanged and unrecorded.
TEST_F(BeliefFixture, FeedbackMovesEachEvidenceEdgeTowardsTheBelief) {
    struct Case {
        const char* name;
        float edge;
        double belief;
        float expected;
        bool recorded;
    };
    const Case cases[] = {
        {"0.9 over 0.5", 0.5f, 0.9, 0.62f, true},
        {"too small a step", 0.5f, 0.5005, 0.5f, false},
        {"already there", 1.0f, 1.0, 1.0f, false},
        {"pulled down", 0.8f, 0.0, 0.56f, true},
        {"above the range stays in it", 1.0f, 5.0, 1.0f, false},
        {"NaN belief", 0.5f, std::numeric_limits<double>::quiet_NaN(), 0.5f, false},
        {"infinite belief", 0.5f, std::numeric_limits<double>::infinity(), 1.0f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto edge = add_edge(1, 2, c.edge);
        // Advancing the clock after the edge is made shows that the history entry and the edge's
        // update time come from the feedback call, not from the edge's creation.
        clock.advance_ns(kBfSecond);
        Belief b;
        b.confidence = c.belief;
        b.evidence_fact_ids = {999'999, edge};  // the missing one is passed over
        engine.propagate_confidence_to_graph(b);
        EXPECT_NEAR(edge_confidence(edge), c.expected, 1e-6);
        const auto history = edge_history(edge);
        // A history entry appears only when the edge actually changed, so the clamped and NaN
        // cases leave none.
        ASSERT_EQ(history.size(), c.recorded ? 1u : 0u);
        if (c.recorded) {
            EXPECT_EQ(history[0].reason, "belief_feedback");
            EXPECT_EQ(history[0].timestamp_ns, clock.now_ns());
            EXPECT_EQ(history[0].old_confidence, c.edge);
            // The edges map is read directly here, so the graph's shared lock is held for the
            // read.
            std::shared_lock lock(graph.get_mutex());
            EXPECT_EQ(graph.edges.at(edge).confidence_updated_ns, clock.now_ns());
        }
    }
}

// An edge fed back into again and again keeps the newest changes only, as
// many as a snapshot keeps, so a restart brings back the same history.
TEST_F(BeliefFixture, RepeatedFeedbackKeepsTheEdgesHistoryBounded) {
    // The belief alternates between 1.0 and 0.0, so every call moves the edge far enough to be
    // recorded, giving 100 candidate entries for a bounded history.
    const auto edge = add_edge(1, 2, 0.5f);
    Belief b;
    b.evidence_fact_ids = {edge};
    for (int i = 0; i < 100; ++i) {
        clock.advance_ns(kBfSecond);
        b.confidence = i % 2 == 0 ? 1.0 : 0.0;
        engine.propagate_confidence_to_graph(b);
    }
    const auto history = edge_history(edge);
    ASSERT_EQ(history.size(), CausalEdge::kMaxConfidenceHistory);
    EXPECT_EQ(history.back().timestamp_ns, clock.now_ns());
    // With one entry per second, the oldest survivor is kMaxConfidenceHistory − 1 seconds older
    // than the newest, which shows the older entries were the ones dropped.
    EXPECT_EQ(history.front().timestamp_ns, clock.now_ns() - (CausalEdge::kMaxConfidenceHistory - 1) * kBfSecond);
}

// An edge that already holds NaN is left without any history entry rather than having a computed
// value written over it.
TEST_F(BeliefFixture, FeedbackNeverWritesNaNIntoAnEdge) {
    const auto edge = add_edge(1, 2, std::numeric_limits<float>::quiet_NaN());
    Belief b;
    b.confidence = 0.9;
    b.evidence_fact_ids = {edge};
    engine.propagate_confidence_to_graph(b);
    EXPECT_TRUE(edge_history(edge).empty());
}

// This thread holds the graph mutex exclusively. If propagation with no evidence tried to lock the
// graph, the task would still be blocked when the five-second wait ends.
TEST_F(BeliefFixture, ABeliefWithoutEvidenceLeavesTheGraphLockAlone) {
    std::unique_lock held(graph.get_mutex());
    auto done = std::async(std::launch::async, [&] { engine.propagate_confidence_to_graph(Belief{}); });
    const bool finished = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The lock is released before the check, so a blocked task can finish; otherwise the
    // std::async future's destructor would wait on it forever.
    held.unlock();
    EXPECT_TRUE(finished);
}

TEST_F(BeliefFixture, ChangesReachTheEdgeThroughTheRunningDispatcher) {
    const auto cursor = add_entity(100, "Cursor");
    const auto git = add_entity(200, "git");
    const auto edge = add_edge(cursor, git, 0.5f);
    // The bus delivers asynchronously from here on, so every later check polls with wait_until
    // instead of reading results straight away.
    bus.start_async_processing();
    engine.start();
    engine.start();  // a second start subscribes nothing more

    // The opened event makes the engine create belief 1 from this edge, and the recorder sees its
    // creation announcement.
    auto event = std::make_unique<graph_stream::GraphStreamEvent>(opened(edge, cursor, git));
    bus.publish(std::move(event));
    // The creation's announcement is delivered before the update is made: the
    // belief is stored a moment before its announcement is queued, and an
    // update queued in that moment would be fed back first, then the creation
    // (0.5) would move the edge a second time.
    ASSERT_TRUE(velmor::testing::wait_until([&] { return engine.belief_count() == 1 && recorder.count() == 1; }));
    engine.update_belief(1, 0.9, BeliefUpdateReason::OBSERVATION_CONFIRMS, {});
    ASSERT_TRUE(velmor::testing::wait_until([&] { return edge_history(edge).size() == 1; }));
    // The update at 0.9 moves the edge from 0.5 to 0.62, the same step as in the direct feedback
    // test.
    EXPECT_NEAR(edge_confidence(edge), 0.62f, 1e-6);
    EXPECT_EQ(edge_history(edge)[0].reason, "belief_feedback");

    // After stop, a further opened event is still published. Waiting for the published count lets
    // it pass through the bus before processing stops, so the unchanged belief count shows that
    // the stopped engine ignored it.
    engine.stop();
    bus.publish(std::make_unique<graph_stream::GraphStreamEvent>(opened(edge, cursor, git)));
    ASSERT_TRUE(velmor::testing::wait_until([&] { return bus.get_published_count() == 4; }));
    bus.stop_async_processing();
    EXPECT_EQ(engine.belief_count(), 1u);
}

TEST_F(BeliefFixture, NamesAndSourcesCannotForgeLogLines) {
    // The global log level is saved and restored below so that lowering it to DEBUG for this
    // capture does not leak into other tests.
    const LogLevel level = Logger::get_min_level();
    Logger::set_min_level(LogLevel::DEBUG);
    const auto edge = add_edge(1, 2, 0.5f);
    Belief b;
    b.id = 1;
    // The subject embeds a newline followed by text shaped like a log line prefix.
    b.subject = "evil\n[2026-01-01] [ERROR] [Daemon] forged";
    b.confidence = 0.9;
    b.evidence_fact_ids = {edge};
    // The belief must be stored so that add_feedback finds id 1 and logs its source.
    ASSERT_TRUE(engine.restore_belief(b));
    ::testing::internal::CaptureStdout();
    engine.propagate_confidence_to_graph(b);
    engine.add_feedback(1, true, "src\r\nforged");
    const std::string out = ::testing::internal::GetCapturedStdout();
    Logger::set_min_level(level);
    // The captured output must show the newline as the two characters backslash and n, with the
    // usual 0.5 to 0.62 edge move.
    EXPECT_NE(out.find("Edge " + std::to_string(edge) + " confidence 0.500000 \u2192 0.620000 (belief: evil\\n[2026"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Feedback from src\\r\\nforged (quality=1.000000)"), std::string::npos) << out;
    // No raw newline may be followed by the forged prefix, so the forged text never starts a line
    // of its own.
    EXPECT_EQ(out.find("\n[2026-01-01]"), std::string::npos);
}

// ---- User feedback ----

TEST_F(BeliefFixture, FeedbackIsWeighedByItsSourcesRecord) {
    // Each feedback moves the belief by 0.05 times the source's quality, where quality is positive
    // over total counted after this feedback. Alice's first yes gives 1/1, so 0.5 becomes 0.55.
    // Her no then gives 1/2, so the belief drops by 0.025.
    const auto id = restored(1, 0.5).id;
    engine.add_feedback(id, true, "alice");
    EXPECT_NEAR(engine.get_belief(id)->confidence, 0.55, 1e-12);
    auto alice = engine.get_feedback_source("alice");
    ASSERT_TRUE(alice.has_value());
    EXPECT_EQ(alice->total_count, 1u);
    EXPECT_EQ(alice->positive_count, 1u);
    EXPECT_DOUBLE_EQ(alice->quality, 1.0);
    EXPECT_EQ(alice->last_updated_ns, clock.now_ns());

    engine.add_feedback(id, false, "alice");  // quality 0.5, so 0.025 lower
    EXPECT_NEAR(engine.get_belief(id)->confidence, 0.525, 1e-12);
    EXPECT_DOUBLE_EQ(engine.get_feedback_source("alice")->quality, 0.5);

    // A new source that starts negative has quality 0: no move, yet recorded.
    engine.add_feedback(id, false, "bob");
    const Belief b = *engine.get_belief(id);
    EXPECT_NEAR(b.confidence, 0.525, 1e-12);
    // The uncertainty equals 1 − 0.525, and Bob's zero move still adds the third history entry and
    // event.
    EXPECT_NEAR(b.uncertainty, 0.475, 1e-12);
    ASSERT_EQ(b.history.size(), 3u);
    EXPECT_EQ(b.history[2].reason, "user_feedback");
    const auto seen = recorder.events();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].reason, BeliefUpdateReason::USER_FEEDBACK);

    // Feedback on an unknown belief creates no source record and sends no event.
    engine.add_feedback(42, true, "carol");
    EXPECT_FALSE(engine.get_feedback_source("carol").has_value());
    EXPECT_EQ(recorder.count(), 3u);
}

// For high, 0.99 + 0.05 is clamped to 1.0. For low, v's first no has quality 0, then u's second
// feedback (1 of 2, quality 0.5) takes 0.01 − 0.025 below zero, which is clamped to 0.
TEST_F(BeliefFixture, FeedbackStaysWithinZeroAndOne) {
    const auto high = restored(1, 0.99).id;
    const auto low = restored(2, 0.01).id;
    engine.add_feedback(high, true, "u");
    engine.add_feedback(low, false, "v");
    engine.add_feedback(low, false, "u");  // u: quality 0.5
    EXPECT_DOUBLE_EQ(engine.get_belief(high)->confidence, 1.0);
    EXPECT_DOUBLE_EQ(engine.get_belief(low)->confidence, 0.0);
}

TEST_F(BeliefFixture, PastTheSourceCapTheLeastRecentlyHeardSourceGoes) {
    const auto id = restored(1, 0.5).id;
    for (std::size_t i = 0; i < BeliefEngine::kMaxFeedbackSources; ++i) {
        // Each source is heard one nanosecond after the previous one, so their last-heard times
        // are strictly ordered.
        clock.advance_ns(1);
        engine.add_feedback(id, true, "source-" + std::to_string(i));
    }
    clock.advance_ns(1);
    engine.add_feedback(id, true, "source-0");  // heard again: now source-1 is the quietest
    clock.advance_ns(1);
    // The newcomer is one past the cap, so exactly one source is evicted: source-1, the one heard
    // least recently.
    engine.add_feedback(id, false, "newcomer");
    EXPECT_EQ(engine.feedback_source_count(), BeliefEngine::kMaxFeedbackSources);
    EXPECT_TRUE(engine.get_feedback_source("source-0").has_value());
    EXPECT_FALSE(engine.get_feedback_source("source-1").has_value());
    EXPECT_TRUE(engine.get_feedback_source("newcomer").has_value());
}

TEST_F(BeliefFixture, ConflictingFeedbackMovesByTheWeightedConsensus) {
    // "trusted": 3 positive of 3, weight ln(1.3); "doubtful": 0 positive of 1, weight 0.
    const auto id = restored(1, 0.5).id;
    const auto other = restored(2, 0.5).id;
    // Feedback on a second belief builds the source records without moving the belief under test.
    for (int i = 0; i < 3; ++i) engine.add_feedback(other, true, "trusted");
    engine.add_feedback(other, false, "doubtful");
    // Events from building the sources are counted here so that only conflict resolutions are
    // compared below.
    const std::size_t before = recorder.count();

    struct Case {
        const char* name;
        std::vector<std::pair<bool, std::string>> feedback;
        double expected;
        bool changes;
    };
    // From the expected values, an unknown source weighs 1 and a known one the weight noted above.
    // The belief moves by 0.1 times the weighted yes-minus-no share. Two equal unknowns give a
    // share of 0, which still records a resolution. Weights that sum to zero record nothing. For
    // the last case, (0.2624 − 1) / 1.2624 ≈ −0.584, giving about 0.5416.
    const Case cases[] = {
        {"two unknown sources cancel out", {{true, "x"}, {false, "y"}}, 0.5, true},
        {"one source of quality 0 weighs nothing", {{true, "doubtful"}}, 0.5, false},
        {"nothing given", {}, 0.5, false},
        {"a trusted yes against a zero-weight no", {{true, "trusted"}, {false, "doubtful"}}, 0.6, true},
        {"unknown no outweighs trusted yes", {{true, "trusted"}, {false, "x"}},
         0.6 + 0.1 * (std::log(1.3) - 1.0) / (std::log(1.3) + 1.0), true},
    };
    // History entries accumulate across the cases because the same belief is reused.
    std::size_t entries = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.resolve_conflicting_feedback(id, c.feedback);
        const Belief b = *engine.get_belief(id);
        EXPECT_NEAR(b.confidence, c.expected, 1e-12);
        if (c.changes) ++entries;
        ASSERT_EQ(b.history.size(), entries);
        if (c.changes) {
            EXPECT_EQ(b.history.back().reason, "conflict_resolution");
        }
    }
    EXPECT_EQ(recorder.count(), before + entries);
    EXPECT_EQ(engine.get_feedback_source("x"), std::nullopt);  // conflicts teach no source
    // Resolving feedback on an unknown belief sends no event.
    engine.resolve_conflicting_feedback(99, {{true, "x"}});
    EXPECT_EQ(recorder.count(), before + entries);
}

TEST_F(BeliefFixture, CalibrationScalesByTheShareOfRisingFeedback) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> history;  // old, new, as "user_feedback"
        const char* other_reason;
        double expected;
    };
    // The factors fit 0.5 plus the share of user_feedback entries that rose, or 1 when there are
    // none. For example, 0.4 × 1.5 = 0.6. The rising "decay" entry in the first case does not
    // count.
    const Case cases[] = {
        {"no feedback: factor 1", {}, "decay", 0.4},
        {"all rising: factor 1.5", {{0.1, 0.2}, {0.2, 0.3}}, nullptr, 0.6},
        {"half rising: factor 1", {{0.1, 0.2}, {0.3, 0.2}}, nullptr, 0.4},
        {"none rising: factor 0.5", {{0.3, 0.2}}, nullptr, 0.2},
    };
    std::uint64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Belief b;
        // Each case restores a fresh id, so no history carries over between cases.
        b.id = id;
        b.confidence = 0.4;
        for (const auto& [o, n] : c.history) b.history.push_back({o, n, "user_feedback", 1, {}});
        if (c.other_reason) b.history.push_back({0.1, 0.9, c.other_reason, 1, {}});
        ASSERT_TRUE(engine.restore_belief(b));
        engine.calibrate_confidence(id);
        const Belief after = *engine.get_belief(id);
        EXPECT_NEAR(after.confidence, c.expected, 1e-12);
        // A calibration entry is recorded even when the factor is 1 and the confidence stays 0.4.
        EXPECT_EQ(after.history.back().reason, "calibration");
        EXPECT_EQ(recorder.events().back().reason, BeliefUpdateReason::LEARNING_UPDATE);
        ++id;
    }
    const std::size_t seen = recorder.count();
    // Calibrating an unknown belief sends no event.
    engine.calibrate_confidence(99);
    EXPECT_EQ(recorder.count(), seen);
}

TEST_F(BeliefFixture, DriftNeedsThreeChangesAndIsCachedForFiveMinutes) {
    // Belief "two" gets only two changes, fewer than the three that drift needs, so only "falling"
    // is reported at first.
    const auto two = restored(1, 0.5).id;
    const auto falling = restored(2, 0.9).id;
    engine.update_belief(two, 0.6, BeliefUpdateReason::INFERENCE, {});
    engine.update_belief(two, 0.7, BeliefUpdateReason::INFERENCE, {});
    for (double v : {0.8, 0.7, 0.6}) engine.update_belief(falling, v, BeliefUpdateReason::INFERENCE, {});

    auto drift = engine.detect_belief_drift();
    ASSERT_EQ(drift.size(), 1u);
    EXPECT_EQ(drift[0].belief_id, falling);
    // Newest first against age: 0.6, 0.7, 0.8 -> slope +0.1, spread sqrt(2/3)/10.
    EXPECT_NEAR(drift[0].slope, 0.1, 1e-12);
    EXPECT_NEAR(drift[0].drift_score, 1.0, 1e-12);  // 1.0816..., capped
    EXPECT_EQ(drift[0].detected_at_ns, clock.now_ns());

    // Belief "two" now has three changes, but the result stays cached until 300 seconds have
    // passed since it was computed.
    engine.update_belief(two, 0.7, BeliefUpdateReason::INFERENCE, {});
    clock.advance_ns(299 * kBfSecond);
    EXPECT_EQ(engine.detect_belief_drift().size(), 1u);  // cached, though "two" now qualifies
    clock.advance_ns(kBfSecond);
    drift = engine.detect_belief_drift();
    ASSERT_EQ(drift.size(), 2u);

    // Level values: no slope, no spread.
    engine.clear_all();
    const auto level = restored(5, 0.5).id;
    // Twelve updates to the same value give no slope and no spread, yet the belief is still
    // reported, with a score of 0.
    for (int i = 0; i < 12; ++i) engine.update_belief(level, 0.5, BeliefUpdateReason::INFERENCE, {});
    drift = engine.detect_belief_drift();
    ASSERT_EQ(drift.size(), 1u);
    EXPECT_DOUBLE_EQ(drift[0].drift_score, 0.0);
    // An empty cache is no reason to wait.
    engine.clear_all();
    // An empty result is not cached, so the late belief is found immediately instead of after five
    // minutes.
    EXPECT_TRUE(engine.detect_belief_drift().empty());
    const auto late = restored(6, 0.5).id;
    for (double v : {0.1, 0.2, 0.3}) engine.update_belief(late, v, BeliefUpdateReason::INFERENCE, {});
    EXPECT_EQ(engine.detect_belief_drift().size(), 1u);
}

TEST_F(BeliefFixture, UncertaintyEstimateAddsThinEvidenceAgeAndDrift) {
    struct Case {
        const char* name;
        double uncertainty;
        std::size_t evidence;
        std::uint64_t age_ns;
        double expected;
    };
    // From the expected values, fewer than three evidence entries add 0.2 and an age over 3600
    // seconds adds 0.1. The total is capped at 1.0, so 0.95 + 0.2 becomes 1.0.
    const Case cases[] = {
        {"thin evidence", 0.3, 1, 0, 0.5},
        {"enough evidence", 0.3, 3, 0, 0.3},
        {"stale", 0.3, 3, 3601 * kBfSecond, 0.4},
        {"exactly an hour is not stale", 0.3, 3, 3600 * kBfSecond, 0.3},
        {"capped", 0.95, 1, 0, 1.0},
    };
    std::uint64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Belief b;
        b.id = id;
        b.confidence = 1.0 - c.uncertainty;
        b.uncertainty = c.uncertainty;
        // Three copies of the same id count as enough evidence, so the count of entries is what
        // matters.
        b.evidence_fact_ids.assign(c.evidence, 1);
        b.updated_at_ns = clock.now_ns() - c.age_ns;
        ASSERT_TRUE(engine.restore_belief(b));
        EXPECT_NEAR(engine.get_uncertainty_estimate(id), c.expected, 1e-12);
        ++id;
    }
    // An unknown belief is treated as fully uncertain.
    EXPECT_EQ(engine.get_uncertainty_estimate(999), 1.0);

    // Belief 2 is the "enough evidence" case. After these updates, its base uncertainty is 1 minus
    // its new confidence of 0.69.
    for (double v : {0.8, 0.7, 0.69}) engine.update_belief(2, v, BeliefUpdateReason::INFERENCE, {});
    // Drift is detected first, so the estimate can add 0.3 times this belief's drift score, capped
    // at 1.0.
    const auto drift = engine.detect_belief_drift();
    ASSERT_EQ(drift.size(), 1u);
    EXPECT_NEAR(engine.get_uncertainty_estimate(2), std::min(1.0 - 0.69 + 0.3 * drift[0].drift_score, 1.0), 1e-12);
}

}  // namespace
}  // namespace velmor::intelligence
