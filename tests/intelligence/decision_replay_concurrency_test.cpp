// The decision history and the coach under the daemon's concurrency: the
// orchestrator thread records and queries while web workers evaluate, read,
// replay and ask for coaching, and the history passes its bound meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "intelligence/orchestration/decision_coach.h"
#include "intelligence/orchestration/decision_replay_engine.h"
#include "support/manual_clock.h"

namespace velmor::intelligence::decision_concurrency_test {
namespace {

// Readers rest between rounds of whole-history scans, as the routes do
// between requests; back to back they would starve the writers.
void pause() { std::this_thread::sleep_for(std::chrono::microseconds(500)); }

TEST(DecisionHistoryConcurrency, RecordEvaluateQueryAndCoachFromSeveralThreads) {
    velmor::testing::ManualClock clock;
    DecisionReplayEngine engine(clock);
    DecisionCoach coach(clock);
    coach.set_decision_engine(&engine);

    // Filled almost to the bound first, so the writers below cross it while
    // everyone else is reading.
    constexpr int kPrefill = static_cast<int>(DecisionReplayEngine::kMaxDecisions) - 300;
    for (int i = 0; i < kPrefill; ++i) engine.record(static_cast<DecisionType>(i % 8), "earlier", "", 0.5);
    constexpr int kWriters = 3;
    constexpr int kPerWriter = 400;
    std::atomic<int> writers_left{kWriters};
    std::atomic<std::uint64_t> highest_id{kPrefill};

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                DecisionRecord r;
                r.type = static_cast<DecisionType>(i % 8);
                r.action = "action " + std::to_string(i % 7);
                r.confidence_at_decision = (i % 10) / 10.0;
                r.evidence_ids = {static_cast<std::uint64_t>(i % 50), static_cast<std::uint64_t>(w)};
                if (i % 5 == 0) {
                    r.outcome = Outcome::NEUTRAL;
                    r.evaluated_at_ns = clock.now_ns();
                }
                const auto id = engine.record_decision(r);
                std::uint64_t seen = highest_id.load();
                while (seen < id && !highest_id.compare_exchange_weak(seen, id)) {
                }
                clock.advance_ns(1000);
            }
            writers_left.fetch_sub(1);
        });
    }
    // A web worker evaluating what the routes name, and the bulk pass.
    threads.emplace_back([&] {
        for (int i = 0; writers_left.load() > 0; ++i) {
            const std::uint64_t top = highest_id.load();
            const std::uint64_t back = static_cast<std::uint64_t>(i % 40);
            engine.evaluate(back < top ? top - back : top, i % 2 ? Outcome::POSITIVE : Outcome::NEGATIVE,
                            (i % 21 - 10) / 5.0, "route verdict");
            if (i % 500 == 0) engine.evaluate_pending(clock.now_ns() - 50'000, Outcome::MIXED);
        }
    });
    // The cognitive phase's query and the readers of the routes and Mirror Lens.
    threads.emplace_back([&] {
        DecisionReplayEngine::DecisionFilter phase;
        phase.limit = 30;
        while (writers_left.load() > 0) {
            for (const DecisionRecord& r : engine.query(phase)) {
                if (r.outcome != Outcome::PENDING) {
                    EXPECT_NE(r.evaluated_at_ns, 0u);
                }
            }
            const DecisionSummary s = engine.get_summary();
            EXPECT_LE(s.total_decisions, DecisionReplayEngine::kMaxDecisions);
            engine.get_decisions_for_evidence(7);
            engine.get_pending();
            engine.get_evaluated_count();
            pause();
        }
    });
    threads.emplace_back([&] {
        while (writers_left.load() > 0) {
            const std::uint64_t top = highest_id.load();
            engine.replay_decision(top);
            engine.replay_window(clock.now_ns() - 20'000, 0);
            engine.get_most_impactful(5);
            engine.suggest_from_history(DecisionType::ACTION_TAKEN, "");
            pause();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; writers_left.load() > 0; ++i) {
            coach.advise_before(static_cast<DecisionType>(i % 8), "action 3", 0.9);
            coach.advise_after(highest_id.load());
            if (i % 20 == 0) {
                coach.get_report(DecisionType::BELIEF_UPDATE);
                coach.find_failure_patterns(2);
                coach.get_improvement_trend(DecisionType::INVESTIGATION);
                // The daemon sets its collaborators once, but nothing stops a
                // setter from meeting a running answer.
                coach.set_decision_engine(i % 40 == 0 ? nullptr : &engine);
            }
            pause();
        }
    });
    for (auto& t : threads) t.join();

    EXPECT_EQ(engine.get_decision_count(), DecisionReplayEngine::kMaxDecisions);
    DecisionReplayEngine::DecisionFilter all;
    all.limit = DecisionReplayEngine::kMaxDecisions;
    const auto records = engine.query(all);
    ASSERT_EQ(records.size(), DecisionReplayEngine::kMaxDecisions);
    // Newest first, every id once, and the newest ids are the ones kept.
    for (std::size_t i = 1; i < records.size(); ++i) EXPECT_GT(records[i - 1].id, records[i].id);
    EXPECT_EQ(records.front().id, static_cast<std::uint64_t>(kPrefill + kWriters * kPerWriter));
    // No evaluation above asks for PENDING, so the pending list is exactly
    // the unevaluated records.
    std::set<std::uint64_t> unevaluated;
    for (const auto& r : records) {
        if (r.outcome == Outcome::PENDING) unevaluated.insert(r.id);
    }
    std::set<std::uint64_t> pending;
    for (const auto& r : engine.get_pending()) pending.insert(r.id);
    EXPECT_EQ(pending, unevaluated);
    EXPECT_EQ(engine.get_summary().pending_count, unevaluated.size());
}

}  // namespace
}  // namespace velmor::intelligence::decision_concurrency_test
