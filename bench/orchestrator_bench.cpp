// The orchestrator's cycle against graph size: one cycle that finds 1,000 new
// edges (beliefs and patterns unchanged) on a large graph beside a small one,
// and the real graph builder's ingest rate with cycles running back to back
// beside none, with the longest wait a writer saw for the graph's lock.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "builder_support.h"
#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "intelligence/knowledge/identity_model.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/orchestration/causal_forecaster.h"
#include "intelligence/orchestration/decision_replay_engine.h"
#include "intelligence/orchestration/intelligence_orchestrator.h"
#include "intelligence/orchestration/meta_learning_engine.h"
#include "logging/logging.h"
#include "perception/memory_layer.h"
#include "reasoning/pattern_engine.h"
#include "synced_builder.h"

namespace {

using namespace velmor;
using namespace velmor::intelligence;

// Wall time that stands still, so the five-minute decay pass runs in the
// first cycle only and every measured cycle does the same work.
class StillClock final : public util::Clock {
public:
    std::uint64_t now_ns() const override { return 1'700'000'000'000'000'000ULL; }
    std::uint64_t monotonic_ns() const override { return 1'000'000'000ULL; }
};

constexpr std::uint32_t kNames = 60;           // keeps the distinct relations below the store's bound
constexpr std::size_t kOpenEdges = 2'000;      // live relations: as many on any graph size
constexpr std::uint32_t kFillPidBase = 3'000'000;

std::uint64_t xorshift(std::uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// `count` edges among a few hundred processes with kNames names; all but
// kOpenEdges of them closed, as a long-running graph mostly is.
void fill(TemporalGraph& graph, std::size_t count, std::uint64_t& seed, std::uint64_t now) {
    std::unique_lock<GraphMutex> lock(graph.mutex);
    std::vector<std::uint64_t> ids;
    for (std::uint32_t i = 0; i < 400; ++i)
        ids.push_back(graph.get_or_create_entity(kFillPidBase + i, "fill_" + std::to_string(i % kNames), now).id);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t r = xorshift(seed);
        CausalEdge e;
        e.type = static_cast<EdgeType>(r % 4);
        e.src_id = ids[(r >> 8) % ids.size()];
        e.dst_id = ids[(r >> 24) % ids.size()];
        e.metadata = (r >> 40) % 16;
        e.start_ts = now - 1000 + (i % 1000);
        e.end_ts = i < kOpenEdges ? 0 : e.start_ts + 1;
        graph.add_edge(e);
    }
}

// The analysis side as the daemon builds it, minus the threads the cycle
// does not need.
struct Stack {
    explicit Stack(TemporalGraph& graph) : graph(graph), beliefs(bus, graph, clock) {
        forecaster.set_graph(&graph);
        Provenance p;
        p.source = ProvenanceSource::BELIEF_ENGINE;
        for (int i = 0; i < 200; ++i)
            beliefs.create_belief("subject_" + std::to_string(i), "feeds", "object_" + std::to_string(i), {}, p, 0.6);
        for (int i = 0; i < 20; ++i) {
            reasoning::Pattern pattern;
            pattern.id = "pattern_" + std::to_string(i);
            pattern.description = "pattern " + std::to_string(i);
            pattern.confidence = 0.8f;
            pattern.support = 0.9f;
            pattern.metadata = {{"pid", std::to_string(100 + i)}};
            patterns.add_pattern(pattern);
        }
        orchestrator = std::make_unique<IntelligenceOrchestrator>(clock, [] { return SystemMetrics{}; });
        orchestrator->register_graph(&graph);
        orchestrator->register_knowledge_store(&store);
        orchestrator->register_belief_engine(&beliefs);
        orchestrator->register_pattern_engine(&patterns);
        orchestrator->register_identity_model(&identity);
        orchestrator->register_memory_layer(&layer);
        orchestrator->register_causal_forecaster(&forecaster);
        orchestrator->register_decision_replay(&decisions);
        orchestrator->register_meta_learning(&meta);
    }

    StillClock clock;
    TemporalGraph& graph;
    event_bus::EventBus bus;
    KnowledgeStore store{clock};
    BeliefEngine beliefs;
    reasoning::PatternEngine patterns{clock};
    IdentityModel identity{clock};
    memory::MemoryLayer layer{clock};
    CausalForecaster forecaster{clock};
    DecisionReplayEngine decisions{clock};
    MetaLearningEngine meta{clock};
    std::unique_ptr<IntelligenceOrchestrator> orchestrator;
};

void BM_CycleWithNewEdges(benchmark::State& state) {
    Logger::set_min_level(LogLevel::WARN);
    const auto size = static_cast<std::size_t>(state.range(0));
    StillClock clock;
    TemporalGraph graph{3600, 0.01f, clock};
    graph.restoring = false;
    std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
    fill(graph, size, seed, clock.now_ns());
    Stack stack(graph);
    stack.orchestrator->execute_single_cycle();  // catches up with the whole graph
    for (auto _ : state) {
        state.PauseTiming();
        fill(graph, 1'000, seed, clock.now_ns());
        state.ResumeTiming();
        stack.orchestrator->execute_single_cycle();
    }
    state.counters["graph_edges"] = static_cast<double>(size);
    state.counters["items"] = static_cast<double>(stack.store.get_item_count());
}

BENCHMARK(BM_CycleWithNewEdges)->Arg(100'000)->Arg(1'000'000)->Iterations(20)->Unit(benchmark::kMillisecond);

// Takes the graph's lock exclusively every millisecond and keeps the longest
// wait: with the builder's batches alone, and with a cycle's shared holds.
class WriterProbe {
public:
    explicit WriterProbe(TemporalGraph& graph)
        : thread_([this, &graph] {
              while (!stop_.load()) {
                  const auto t0 = std::chrono::steady_clock::now();
                  graph.mutex.lock();
                  const auto waited = std::chrono::steady_clock::now() - t0;
                  graph.mutex.unlock();
                  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(waited).count();
                  longest_us_ = std::max<std::int64_t>(longest_us_, us);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~WriterProbe() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::int64_t longest_us() const { return longest_us_; }

private:
    std::atomic<bool> stop_{false};
    std::int64_t longest_us_ = 0;
    std::thread thread_;
};

void BM_BuilderIngestBesideCycles(benchmark::State& state) {
    Logger::set_min_level(LogLevel::WARN);
    const bool cycles = state.range(0) != 0;
    constexpr std::size_t kEvents = 100'000;
    for (auto _ : state) {
        velmor::bench::DiskFolder folder("bench_orchestrator");
        velmor::bench::SyncedBuilder rig(folder.path);
        std::uint64_t seed = 0x2545F4914F6CDD1DULL;
        const std::uint64_t t_fill = 1'700'000'000'000'000'000ULL;
        fill(rig.graph, 1'000'000, seed, t_fill);
        Stack stack(rig.graph);
        stack.orchestrator->execute_single_cycle();  // the catch-up a restart does once
        if (cycles) {
            stack.orchestrator->set_cycle_interval(1);
            stack.orchestrator->start();
        }
        velmor::bench::EventMix mix;
        std::uint64_t t = t_fill + 1'000'000;
        for (std::size_t i = 0; i < kEvents; ++i) rig.queue.enqueue(mix.next(t += 1000));

        WriterProbe probe(rig.graph);
        const std::uint64_t cycles_before = stack.orchestrator->get_total_cycles_executed();
        const auto start = std::chrono::steady_clock::now();
        rig.builder.start();
        rig.wait_processed(kEvents);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        probe.stop();
        rig.builder.stop();
        const std::uint64_t ran = stack.orchestrator->get_total_cycles_executed() - cycles_before;
        stack.orchestrator->stop();
        std::size_t open_edges = 0;
        {
            std::shared_lock<GraphMutex> lock(rig.graph.mutex);
            open_edges = rig.graph.open_edge_start.size();
        }
        std::printf("last cycle (ms):");
        for (const auto& [phase, ms] : stack.orchestrator->get_last_phase_durations()) std::printf(" %s=%.2f", phase.c_str(), ms);
        std::printf("; open edges at the end: %zu, items: %llu\n", open_edges,
                    static_cast<unsigned long long>(stack.store.get_item_count()));
        const double rate = static_cast<double>(kEvents) / s;
        state.counters["events_per_s"] = rate;
        state.counters["cycles_during"] = static_cast<double>(ran);
        state.counters["longest_writer_wait_us"] = static_cast<double>(probe.longest_us());
        std::printf("builder on 1,000,000 edges, cycles %s: %.0f events/s, %llu cycles during, longest writer "
                    "wait %lld us\n",
                    cycles ? "back to back" : "off", rate, static_cast<unsigned long long>(ran),
                    static_cast<long long>(probe.longest_us()));
    }
}

BENCHMARK(BM_BuilderIngestBesideCycles)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The longest single shared hold a cycle takes: the same walk as the cycle's
// edge slice, timed on its own on a 1,000,000-edge graph.
void BM_OneEdgeSliceHold(benchmark::State& state) {
    StillClock clock;
    TemporalGraph graph{3600, 0.01f, clock};
    std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
    fill(graph, 1'000'000, seed, clock.now_ns());
    std::uint64_t from = 1;
    for (auto _ : state) {
        std::shared_lock<GraphMutex> lock(graph.mutex);
        std::size_t names = 0;
        for (std::uint64_t id = from; id < from + IntelligenceOrchestrator::kEdgesPerHold; ++id) {
            auto it = graph.edges.find(id);
            if (it == graph.edges.end()) continue;
            auto a = graph.entities.find(it->second.src_id);
            auto b = graph.entities.find(it->second.dst_id);
            std::string copy = a->second.name;
            copy += b->second.name;
            names += copy.size();
        }
        benchmark::DoNotOptimize(names);
        from = from + IntelligenceOrchestrator::kEdgesPerHold < 990'000 ? from + IntelligenceOrchestrator::kEdgesPerHold : 1;
    }
}

BENCHMARK(BM_OneEdgeSliceHold)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
