// What one orchestrator cycle pays for engine health and confidence
// propagation. Health: one phase's writes (an operation with its three
// measurements, a freshness, a confidence) against an engine whose history
// is full and trims on every write: the default cap of 1,000 beside a cap of
// 5, so the trim's cost shows independent of the history's length; the health
// routes' read of 25 reports and the system score. Propagation: one keyed
// propagation on a fresh key at the 1,000-key bound (evicting the oldest
// each time) beside one on a key that already exists.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "intelligence/orchestration/confidence_propagator.h"
#include "intelligence/orchestration/engine_health_diagnostics.h"
#include "logging/logging.h"

namespace {

using velmor::core::ConfidencePropagator;
using velmor::core::ConfidenceStage;
using velmor::intelligence::DiagnosticsConfig;
using velmor::intelligence::EngineHealthDiagnostics;

void quiet() { velmor::Logger::set_min_level(velmor::LogLevel::ERROR); }

void BM_PhaseWrites(benchmark::State& state) {
    quiet();
    DiagnosticsConfig config;
    config.max_history = static_cast<std::uint64_t>(state.range(0));
    EngineHealthDiagnostics diag(config);
    for (int i = 0; i < 400; ++i) diag.record_operation("E", true, 1.0f);  // history full
    std::uint64_t t = 1;
    for (auto _ : state) {
        diag.record_operation("E", true, 2.5f);
        diag.update_freshness("E", ++t);
        diag.update_confidence("E", 0.8f);
    }
    state.SetLabel("history cap " + std::to_string(state.range(0)));
}
BENCHMARK(BM_PhaseWrites)->Arg(5)->Arg(1000);

void BM_HealthRouteRead(benchmark::State& state) {
    quiet();
    EngineHealthDiagnostics diag;
    for (int e = 0; e < 25; ++e) {
        const std::string name = "engine_" + std::to_string(e);
        for (int i = 0; i < 400; ++i) diag.record_operation(name, i % 17 != 0, 3.0f);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(diag.get_all_reports());
        benchmark::DoNotOptimize(diag.get_system_health_score());
    }
}
BENCHMARK(BM_HealthRouteRead);

void BM_Propagate(benchmark::State& state) {
    const bool new_key = state.range(0) != 0;
    ConfidencePropagator prop;
    for (int i = 0; i < 1000; ++i) {
        prop.propagate_confidence(0.8f, ConfidenceStage::STAGE_1, ConfidenceStage::STAGE_3,
                                  "orchestrator_cycle_" + std::to_string(i), "Cross-engine coordination");
    }
    std::uint64_t cycle = 1000;
    for (auto _ : state) {
        const std::string key = "orchestrator_cycle_" + std::to_string(new_key ? cycle++ : 999);
        benchmark::DoNotOptimize(prop.propagate_confidence(0.8f, ConfidenceStage::STAGE_1, ConfidenceStage::STAGE_3,
                                                           key, "Cross-engine coordination"));
    }
    state.SetLabel(new_key ? "new key, evicting at the bound" : "existing key");
}
BENCHMARK(BM_Propagate)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
