// The pruner's costs: a sweep over a large graph that removes nothing (lock hold
// beside a bare walk of the edge map), and handing one hour of edges to the warm
// tier in one sweep (beside compressing that segment's text once at level 1).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "graph/temporal_graph.h"
#include "storage/storage_files.h"
#include "storage/warm_storage.h"

namespace {

using velmor::CausalEdge;
using velmor::EdgeType;
using velmor::TemporalGraph;
namespace fs = std::filesystem;

// Fixed base time in nanoseconds shared by both benchmarks: every generated edge starts before it,
// and the sweep's cutoff is set just past it.
constexpr std::uint64_t kT0 = 1'700'000'000'000'000'000ULL;

// Wall time on the steady clock since start, in seconds as a double, so sub-millisecond spans keep
// their fractions.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Builds n edges once, then per iteration times a bare walk of the edge map and a prune, each
// under the graph's exclusive lock, and reports how much longer the sweep holds the lock than a
// plain pass.
void BM_SweepRemovingNothing(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    TemporalGraph g(3600, 0.0f);
    {
        std::unique_lock lk(g.mutex);
        std::vector<std::uint64_t> ids;
        // Two thousand entities with pids 1..2000; the ids vector lets edges be spread over them
        // by index.
        for (std::uint32_t p = 1; p <= 2000; ++p) ids.push_back(g.get_or_create_entity(p, "p", kT0).id);
        for (std::uint64_t i = 0; i < n; ++i) {
            CausalEdge e;
            e.type = static_cast<EdgeType>(i % 4);
            e.src_id = ids[i % ids.size()];
            e.dst_id = ids[(i * 7 + 1) % ids.size()];
            if (e.src_id == e.dst_id) e.dst_id = ids[(i + 1) % ids.size()];
            // Start times fall as i grows, so with n = 1,000,000 they run from kT0 - 1000 down to
            // kT0 - 1,000,999, all before the cutoff.
            e.start_ts = kT0 - 1000 - i;
            // A tenth finished before the cutoff (the cap's worth, scoring well), four
            // tenths closed after it, half open: the sweep meets all and removes none.
            e.end_ts = i % 10 == 0 ? kT0 + 1 : (i % 10 < 5 ? kT0 + 1'000'000'000'000'000ULL : 0);
            // Distinct metadata per edge, so no two generated edges share a key.
            e.metadata = i;
            g.add_edge(e);
        }
    }
    for (auto _ : state) {
        std::uint64_t sum = 0;
        auto start = std::chrono::steady_clock::now();
        {
            // The walk takes the same lock as the prune so both timings include an equal lock
            // cost.
            std::unique_lock lk(g.mutex);
            for (const auto& [id, e] : g.edges) sum += e.end_ts;
        }
        const double walk = seconds_since(start);
        benchmark::DoNotOptimize(sum);

        start = std::chrono::steady_clock::now();
        {
            std::unique_lock lk(g.mutex);
            // Cutoff kT0 + 2 lies after the early-closed edges (end kT0 + 1) and before the
            // late-closed ones, while end 0 marks open edges.
            g.prune(kT0 + 2);
        }
        const double sweep = seconds_since(start);
        // The edge count must stay at n, or later iterations would sweep a smaller graph and the
        // ratio would drift.
        if (g.edges.size() != n) state.SkipWithError("the sweep removed edges");
        state.counters["walk_ms"] = walk * 1e3;
        state.counters["sweep_ms"] = sweep * 1e3;
        state.counters["ratio"] = sweep / walk;
        std::printf("sweep of %llu edges removing nothing: %.1f ms held, bare walk %.1f ms, %.2fx\n",
                    static_cast<unsigned long long>(n), sweep * 1e3, walk * 1e3, sweep / walk);
    }
}

BENCHMARK(BM_SweepRemovingNothing)->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_WarmHandOver(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<CausalEdge> edges(n);
    // Integer division then multiplication rounds kT0 down to the start of its hour.
    const std::uint64_t hour = kT0 / velmor::storage::kNsPerHour * velmor::storage::kNsPerHour;
    for (std::size_t i = 0; i < n; ++i) {
        CausalEdge& e = edges[i];
        e.id = i + 1;
        e.src_id = 0x1234'0000'0000ULL + i % 300;
        e.dst_id = 0x5678'0000'0000ULL + i % 700;
        e.type = static_cast<EdgeType>(i % 4);
        // Starts 0.3 s apart: 10,000 edges span 3,000 s, under 3,600 s, so all fall in that one
        // hour.
        e.start_ts = hour + i * 300'000'000ULL;
        e.end_ts = e.start_ts + 5'000'000;
        e.metadata = i % 97;
        e.confidence = 0.85f;
    }
    // The process id in the directory name keeps concurrent runs from writing into each other's
    // warm store.
    const fs::path dir = fs::current_path() / ("bench_warm_" + std::to_string(::getpid()));
    for (auto _ : state) {
        // Each iteration starts from an empty store, so it writes a fresh segment rather than
        // appending to the previous iteration's.
        fs::remove_all(dir);
        std::string text;
        // Formatting is left outside the timed span, so the baseline is compression alone.
        for (const auto& e : edges) text += velmor::storage::format_edge_line(e) + "\n";
        auto start = std::chrono::steady_clock::now();
        auto packed = velmor::storage::zlib_compress(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 1);
        const double compress = seconds_since(start);
        benchmark::DoNotOptimize(packed);

        // Constructed before the clock starts, so only append_edges is timed.
        velmor::storage::WarmStorage warm(dir.string());
        start = std::chrono::steady_clock::now();
        warm.append_edges(edges);
        const double handover = seconds_since(start);
        state.counters["compress_ms"] = compress * 1e3;
        state.counters["handover_ms"] = handover * 1e3;
        state.counters["ratio"] = handover / compress;
        std::printf("warm hand-over of %zu edges of one hour: %.2f ms, compressing the text once %.2f ms, %.2fx\n", n,
                    handover * 1e3, compress * 1e3, handover / compress);
    }
    // The directory is removed once the runs finish.
    fs::remove_all(dir);
}

BENCHMARK(BM_WarmHandOver)->Arg(10'000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
