// The forecaster's share of a cognitive cycle (chains of open edges grouped by
// source, forecast until ten are confident, handed over) on a 100,000-edge
// graph beside a 1,000,000-edge one: it looks edges up by id, so it should not
// grow with the graph. And the meta-learning engine at its caps, where each
// new event evicts the oldest and every Mirror Lens read scans a full history.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "graph/temporal_graph.h"
#include "intelligence/orchestration/causal_forecaster.h"
#include "intelligence/orchestration/meta_learning_engine.h"

namespace {

using velmor::CausalEdge;
using velmor::TemporalGraph;
using velmor::intelligence::CausalForecast;
using velmor::intelligence::CausalForecaster;
using velmor::intelligence::MetaLearningEngine;
using velmor::intelligence::MetaLearningEvent;
using velmor::intelligence::StrategyRecord;

constexpr std::uint64_t kT0 = 1'700'000'000'000'000'000ULL;
constexpr std::uint64_t kEntities = 2000;
constexpr std::uint64_t kOpenSources = 100;
constexpr std::uint64_t kOpenPerSource = 10;

// total closed edges among kEntities processes, plus 1,000 open edges from
// kOpenSources sources, ten each.
struct ForecastBenchGraph {
    std::unique_ptr<TemporalGraph> graph =
        std::make_unique<TemporalGraph>(3600, 0.0f, velmor::util::SystemClock::instance(), std::chrono::seconds(1));
    std::vector<std::vector<std::uint64_t>> groups;

    explicit ForecastBenchGraph(std::uint64_t total) {
        std::unique_lock lock(graph->mutex);
        for (std::uint64_t id = 1; id <= kEntities; ++id) {
            graph->restore_entity(id, static_cast<std::uint32_t>(id), "proc", kT0);
        }
        std::uint64_t next = 1;
        for (; next <= total; ++next) {
            CausalEdge e;
            e.id = next;
            e.src_id = 1 + next % kEntities;
            e.dst_id = 1 + (next * 7) % kEntities;
            e.start_ts = kT0 + next * 1000;
            e.end_ts = e.start_ts + 500;
            e.confidence = 0.5f + static_cast<float>(next % 50) / 100.0f;
            graph->restore_edge(e);
        }
        groups.resize(kOpenSources);
        for (std::uint64_t s = 0; s < kOpenSources; ++s) {
            for (std::uint64_t k = 0; k < kOpenPerSource; ++k, ++next) {
                CausalEdge e;
                e.id = next;
                e.src_id = 1 + s;
                e.dst_id = 1 + (s + k + 1) % kEntities;
                e.start_ts = kT0 + next * 1000;
                // Ten edges of 0.3 make no chain confident, so the step
                // forecasts every group: its worst case.
                e.confidence = 0.3f;
                graph->restore_edge(e);
                groups[s].push_back(e.id);
            }
        }
    }
};

void BM_ForecastCycleStep(benchmark::State& state) {
    const ForecastBenchGraph fixture(static_cast<std::uint64_t>(state.range(0)));
    CausalForecaster forecaster;
    forecaster.set_graph(fixture.graph.get());
    for (auto _ : state) {
        std::vector<CausalForecast> kept;
        for (const auto& group : fixture.groups) {
            if (kept.size() >= CausalForecaster::kMaxHeldForecasts) break;
            auto f = forecaster.forecast_chain(group);
            if (f.confidence > CausalForecaster::kConfidentAbove) kept.push_back(std::move(f));
        }
        forecaster.set_cycle_forecasts(std::move(kept));
    }
    state.counters["held"] = static_cast<double>(forecaster.get_all_forecasts().size());
}
BENCHMARK(BM_ForecastCycleStep)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void fill_to_caps(MetaLearningEngine& engine) {
    for (std::size_t i = 0; i < MetaLearningEngine::kMaxStrategyRecords; ++i) {
        StrategyRecord r;
        r.strategy = static_cast<velmor::intelligence::LearningStrategy>(i % 6);
        r.parameter = "threshold";
        const auto id = engine.record_strategy_change(r);
        engine.evaluate_strategy(id, static_cast<double>(i % 7) / 100.0 - 0.03, 0.0, 10);
    }
}

void BM_MetaRecordEventAtCap(benchmark::State& state) {
    MetaLearningEngine engine;
    fill_to_caps(engine);
    MetaLearningEvent e;
    e.event_type = "calibration_loop";
    e.description = "calibrated 30 decisions";
    for (auto _ : state) benchmark::DoNotOptimize(engine.record_event(e));
    state.counters["events"] = static_cast<double>(engine.get_event_count());
}
BENCHMARK(BM_MetaRecordEventAtCap);

// What Mirror Lens asks of the engine on a dashboard or daily-briefing request.
void BM_MetaLensReadsAtCap(benchmark::State& state) {
    MetaLearningEngine engine;
    fill_to_caps(engine);
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.get_learning_effectiveness());
        benchmark::DoNotOptimize(engine.get_event_count());
    }
}
BENCHMARK(BM_MetaLensReadsAtCap)->Unit(benchmark::kMicrosecond);

void BM_MetaQualityMetricsAtCap(benchmark::State& state) {
    MetaLearningEngine engine;
    fill_to_caps(engine);
    for (auto _ : state) benchmark::DoNotOptimize(engine.get_quality_metrics());
}
BENCHMARK(BM_MetaQualityMetricsAtCap)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
