// The machine figures behind one investigation: one read of every process's
// statistics (a shared 120 ms window), the daemon's process-list hook that wraps
// it, and the per-application totals over its result. An INVESTIGATE over the
// socket fetches the list once, so its median is meant to be read beside these.
#include <benchmark/benchmark.h>

#include <vector>

#include "collector/proc_stats.h"
#include "daemon/investigation_providers.h"
#include "reasoning/investigation_answer.h"

namespace {

using velmor::intelligence::ProcessStats;

// Each call waits out its window, so 20 single-call repetitions give the median
// the socket figure is compared with.
void single_calls(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);
}

void BM_AllProcessStats(benchmark::State& state) {
    std::size_t listed = 0;
    for (auto _ : state) {
        std::vector<velmor::darwin::ProcStats> stats = velmor::darwin::all_process_stats();
        listed = stats.size();
        benchmark::DoNotOptimize(stats.data());
    }
    state.counters["processes"] = static_cast<double>(listed);
}

void BM_ProcessListProvider(benchmark::State& state) {
    const auto provider = velmor::daemon::make_process_list_provider();
    std::size_t listed = 0;
    for (auto _ : state) {
        std::vector<ProcessStats> list = provider();
        listed = list.size();
        benchmark::DoNotOptimize(list.data());
    }
    state.counters["processes"] = static_cast<double>(listed);
}

void BM_AggregateByName(benchmark::State& state) {
    const std::vector<ProcessStats> list = velmor::daemon::make_process_list_provider()();
    std::size_t apps = 0;
    for (auto _ : state) {
        auto aggregated = velmor::intelligence::aggregate_by_name(list);
        apps = aggregated.size();
        benchmark::DoNotOptimize(aggregated.data());
    }
    state.counters["processes"] = static_cast<double>(list.size());
    state.counters["applications"] = static_cast<double>(apps);
}

BENCHMARK(BM_AllProcessStats)->Apply(single_calls);
BENCHMARK(BM_ProcessListProvider)->Apply(single_calls);
BENCHMARK(BM_AggregateByName)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
