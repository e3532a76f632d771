// The memory layer's uncached read of the whole graph: how long it holds the
// graph's shared lock beside a bare walk of the edge map copying the same
// fields, and how the whole call grows from 100,000 to 1,000,000 edges. The
// hold is what a writer waiting for the exclusive lock sees, measured from a
// writer thread that takes and releases the lock in a loop during the call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "graph/temporal_graph.h"
#include "perception/memory_layer.h"

namespace {

// Both readings come from one atomic counter, so advancing it moves wall and monotonic time
// together; the benchmarks advance it to push the memory layer past its cache.
class MemoryLayerBenchClock final : public velmor::util::Clock {
public:
    std::uint64_t now_ns() const override { return now_.load(std::memory_order_relaxed); }
    std::uint64_t monotonic_ns() const override { return now_ns(); }
    void advance(std::uint64_t ns) { now_.fetch_add(ns, std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> now_{1'700'000'000'000'000'000ULL};
};

struct MemoryLayerBenchGraph {
    MemoryLayerBenchClock clock;
    velmor::TemporalGraph graph{3600, 0.0f, clock, std::chrono::milliseconds(1000)};

    // The graph's mutex is held exclusively for the whole fill. Start times are scattered by a
    // multiply-and-modulo: for i = 1 that gives 1,000,000 + 654,435,747 = 655,435,747. Every third
    // edge gets an end 1000 after its start, and the rest keep 0. Ids stay in 1..5000.
    explicit MemoryLayerBenchGraph(std::size_t edges) {
        std::lock_guard lock(graph.get_mutex());
        for (std::size_t i = 0; i < edges; ++i) {
            velmor::CausalEdge e;
            e.type = static_cast<velmor::EdgeType>(i % 4);
            e.src_id = i % 5000 + 1;
            e.dst_id = (i * 7) % 5000 + 1;
            e.start_ts = 1'000'000 + (i * 2654435761ULL) % 1'000'000'007ULL;
            e.end_ts = i % 3 == 0 ? e.start_ts + 1000 : 0;
            e.metadata = i + 1;
            e.confidence = 0.5f;
            graph.add_edge(e);
        }
    }
};

// One flat record per edge, holding the fields the bare walk copies out under the shared lock.
struct MemoryLayerBenchCopy {
    std::uint64_t id, src, dst, start, end;
    float confidence;
    std::uint8_t type;
};

MemoryLayerBenchGraph& memory_layer_bench_graph(std::size_t edges) {
    static std::unique_ptr<MemoryLayerBenchGraph> graph;
    // The graph is rebuilt only when the requested edge count differs, so arguments of the same
    // size reuse it. The reset frees the old graph before the new one is built, so two never live
    // at once.
    if (!graph || graph->graph.edges.size() != edges) {
        graph.reset();
        graph = std::make_unique<MemoryLayerBenchGraph>(edges);
    }
    return *graph;
}

// Longest exclusive-lock wait a writer sees while `work` runs on another thread.
template <typename Work>
double memory_layer_bench_writer_wait_ms(velmor::GraphMutex& mutex, Work work) {
    std::atomic<bool> done{false};
    std::atomic<bool> started{false};
    // The flag only says the reader thread has begun. Its work may not hold the shared lock yet,
    // so early writer turns can pass unblocked.
    std::thread reader([&] {
        started = true;
        work();
        done = true;
    });
    while (!started) std::this_thread::yield();
    double worst = 0;
    // Each turn times one exclusive lock and unlock, and the longest turn is kept. If the work
    // ends before the first turn, the result is 0.
    while (!done) {
        const auto t0 = std::chrono::steady_clock::now();
        mutex.lock();
        mutex.unlock();
        const auto t1 = std::chrono::steady_clock::now();
        worst = std::max(worst, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    reader.join();
    return worst;
}

void BM_MemoryLayerBareWalkHold(benchmark::State& state) {
    auto& g = memory_layer_bench_graph(static_cast<std::size_t>(state.range(0)));
    double worst = 0;
    for (auto _ : state) {
        worst = memory_layer_bench_writer_wait_ms(g.graph.get_mutex(), [&] {
            // The reserve happens inside the shared lock, so the allocation counts toward the
            // hold, as the copy loop does.
            std::vector<MemoryLayerBenchCopy> copies;
            g.graph.get_mutex().lock_shared();
            copies.reserve(g.graph.edges.size());
            for (const auto& [id, e] : g.graph.edges) {
                copies.push_back({id, e.src_id, e.dst_id, e.start_ts, e.end_ts, e.confidence,
                                  static_cast<std::uint8_t>(e.type)});
            }
            g.graph.get_mutex().unlock_shared();
            benchmark::DoNotOptimize(copies.data());
        });
        // The counter is overwritten on each iteration, so it reports the final run's worst wait.
        state.counters["writer_wait_ms"] = worst;
    }
}

void BM_MemoryLayerRecentEpisodesHold(benchmark::State& state) {
    auto& g = memory_layer_bench_graph(static_cast<std::size_t>(state.range(0)));
    velmor::memory::MemoryLayer layer(g.clock);
    layer.set_graph(&g.graph);
    for (auto _ : state) {
        g.clock.advance(6'000'000'000ULL);  // past the cache's five seconds
        const double worst = memory_layer_bench_writer_wait_ms(g.graph.get_mutex(), [&] {
            benchmark::DoNotOptimize(layer.get_recent_episodes(20).size());
        });
        state.counters["writer_wait_ms"] = worst;
    }
}

// This times the whole call, not the lock hold, once the clock step forces the cache to miss.
void BM_MemoryLayerRecentEpisodesUncached(benchmark::State& state) {
    auto& g = memory_layer_bench_graph(static_cast<std::size_t>(state.range(0)));
    velmor::memory::MemoryLayer layer(g.clock);
    layer.set_graph(&g.graph);
    for (auto _ : state) {
        g.clock.advance(6'000'000'000ULL);
        benchmark::DoNotOptimize(layer.get_recent_episodes(20).size());
    }
}

}  // namespace

// The iteration count is fixed at 5, since each one walks up to a million edges.
BENCHMARK(BM_MemoryLayerBareWalkHold)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MemoryLayerRecentEpisodesHold)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MemoryLayerRecentEpisodesUncached)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
