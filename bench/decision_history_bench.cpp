// What the decision history's bound costs and what a full history costs its
// readers: recording below the bound beside recording at it (each record then
// evicts the oldest with its index entries), the cognitive phase's query of 30,
// the routes' summary, and the coach's profile over a full history.

#include <benchmark/benchmark.h>

#include <memory>

#include "intelligence/orchestration/decision_coach.h"
#include "intelligence/orchestration/decision_replay_engine.h"

namespace {

using velmor::intelligence::DecisionCoach;
using velmor::intelligence::DecisionRecord;
using velmor::intelligence::DecisionReplayEngine;
using velmor::intelligence::DecisionType;
using velmor::intelligence::Outcome;

// Like the cognitive phase's record: a few evidence and knowledge ids, some
// evaluated later.
DecisionRecord phase_record(std::uint64_t i) {
    DecisionRecord r;
    r.type = static_cast<DecisionType>(i % 8);
    r.action = "Ingested 12 knowledge items";
    r.rationale = "cycle";
    r.confidence_at_decision = 0.7;
    r.evidence_ids = {i % 97, i % 13, i};
    r.knowledge_item_ids = {i, i + 1, i + 2, i + 3};
    if (i % 3 == 0) {
        r.outcome = i % 2 ? Outcome::POSITIVE : Outcome::NEGATIVE;
        r.evaluated_at_ns = 1;
    }
    return r;
}

void fill(DecisionReplayEngine& engine, std::size_t n) {
    for (std::uint64_t i = 0; i < n; ++i) engine.record_decision(phase_record(i));
}

// Arg 0: an empty history that stays below the bound for the whole run.
// Arg 1: a full history, where every record evicts the oldest.
void BM_Record(benchmark::State& state) {
    auto engine = std::make_unique<DecisionReplayEngine>();
    if (state.range(0) == 1) fill(*engine, DecisionReplayEngine::kMaxDecisions);
    std::uint64_t i = 0;
    for (auto _ : state) {
        if (state.range(0) == 0 && engine->get_decision_count() + 1 >= DecisionReplayEngine::kMaxDecisions) {
            state.PauseTiming();
            engine = std::make_unique<DecisionReplayEngine>();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(engine->record_decision(phase_record(i++)));
    }
    state.counters["held"] = static_cast<double>(engine->get_decision_count());
}
BENCHMARK(BM_Record)->Arg(0)->Arg(1);

void BM_PhaseQuery30(benchmark::State& state) {
    DecisionReplayEngine engine;
    fill(engine, static_cast<std::size_t>(state.range(0)));
    DecisionReplayEngine::DecisionFilter filter;
    filter.limit = 30;
    for (auto _ : state) benchmark::DoNotOptimize(engine.query(filter));
}
BENCHMARK(BM_PhaseQuery30)->Arg(1'000)->Arg(10'000);

void BM_Summary(benchmark::State& state) {
    DecisionReplayEngine engine;
    fill(engine, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(engine.get_summary());
}
BENCHMARK(BM_Summary)->Arg(1'000)->Arg(10'000);

void BM_CoachProfile(benchmark::State& state) {
    DecisionReplayEngine engine;
    fill(engine, static_cast<std::size_t>(state.range(0)));
    DecisionCoach coach;
    coach.set_decision_engine(&engine);
    for (auto _ : state) benchmark::DoNotOptimize(coach.get_quality_profile(DecisionType::ACTION_TAKEN));
}
BENCHMARK(BM_CoachProfile)->Arg(1'000)->Arg(10'000);

}  // namespace

BENCHMARK_MAIN();
