// The belief engine on the bus dispatcher over a 100,000-edge graph: graph-
// stream events (openings and closes) handled per second, each belief's
// announcement fed back through the graph, beside the bus's own floor for the
// same events and the handler alone without the bus; every change moving its
// edge; and growth, the cost per event once 100,000 events have passed (the
// belief cap long full and evicting) over the cost once 10,000 have.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "event_bus/event_bus.h"
#include "event_bus/subscription.h"
#include "graph/graph_stream.h"
#include "graph_stream_feed.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "logging/logging.h"

namespace {

using velmor::CausalEdge;
using velmor::EdgeType;
using velmor::TemporalGraph;
using velmor::graph_stream::GraphStreamEvent;
using velmor::intelligence::BeliefEngine;
using velmor::intelligence::BeliefUpdatedEvent;

constexpr std::size_t kGraphEdges = 100'000;
constexpr std::uint32_t kEntities = 2'000;
// Events are published in chunks the bus queue holds with their announcements.
constexpr std::size_t kChunk = 5'000;

using Marker = velmor::bench::StreamMarker;

struct Rig {
    Rig() : graph(3600, 0.0f), engine(bus, graph) {
        velmor::Logger::set_min_level(velmor::LogLevel::WARN);
        templates = velmor::bench::fill_stream_graph(graph, kEntities, kGraphEdges);
        marker_sub = bus.subscribe<Marker>([this](const Marker&) { markers.fetch_add(1); }, "bench_marker");
        bus.start_async_processing();
        engine.start();
    }
    ~Rig() {
        engine.stop();
        bus.stop_async_processing();
    }

    // The i-th event of the mix: an opening or the close of a closed edge.
    std::unique_ptr<GraphStreamEvent> event(std::size_t i) const {
        return velmor::bench::copy_stream_event(templates[(i * 7919) % kGraphEdges]);
    }

    // Publishes events [from, to) and returns once the dispatcher has handled
    // them and the announcements they caused.
    void run(std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to; at += kChunk) {
            const std::size_t end = std::min(to, at + kChunk);
            for (std::size_t i = at; i < end; ++i) bus.publish(event(i));
            drain();
        }
    }
    void drain() { velmor::bench::drain_stream(bus, markers); }

    velmor::event_bus::EventBus bus;
    TemporalGraph graph;
    BeliefEngine engine;
    std::vector<GraphStreamEvent> templates;
    std::atomic<std::uint64_t> markers{0};
    std::unique_ptr<velmor::event_bus::Subscription> marker_sub;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_BeliefGraphStream(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        Rig rig;
        const auto start = std::chrono::steady_clock::now();
        rig.run(0, n);
        const double s = seconds_since(start);
        state.counters["events_per_s"] = static_cast<double>(n) / s;
        state.counters["beliefs"] = static_cast<double>(rig.engine.belief_count());
        state.counters["dropped"] = static_cast<double>(rig.bus.get_dropped_count());
        std::printf("belief engine: %zu graph-stream events in %.3f s, %.0f events/s, %zu beliefs kept, %llu dropped\n", n, s,
                    n / s, rig.engine.belief_count(), static_cast<unsigned long long>(rig.bus.get_dropped_count()));
    }
}
BENCHMARK(BM_BeliefGraphStream)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The bus alone: the same events to one subscriber that does nothing, the
// floor under any handler of them.
void BM_BusFloor(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        Rig rig;
        rig.engine.stop();
        auto idle = rig.bus.subscribe<GraphStreamEvent>([](const GraphStreamEvent&) {}, "bench_idle");
        const auto start = std::chrono::steady_clock::now();
        rig.run(0, n);
        const double s = seconds_since(start);
        state.counters["events_per_s"] = static_cast<double>(n) / s;
        std::printf("bus floor: %zu graph-stream events in %.3f s, %.0f events/s\n", n, s, n / s);
    }
}
BENCHMARK(BM_BusFloor)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The handler alone on the calling thread, no dispatcher: what the engine
// itself spends on an event, its announcement published to a bus with no
// subscriber and the feedback run directly.
void BM_BeliefHandlerAlone(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        Rig rig;
        rig.engine.stop();
        rig.bus.stop_async_processing();
        rig.marker_sub.reset();
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < n; ++i) {
            const auto e = rig.event(i);
            rig.engine.on_graph_stream_event(*e);
        }
        const double s = seconds_since(start);
        state.counters["events_per_s"] = static_cast<double>(n) / s;
        std::printf("handler alone: %zu graph-stream events in %.3f s, %.0f events/s\n", n, s, n / s);
    }
}
BENCHMARK(BM_BeliefHandlerAlone)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Every change moves its evidence edge: the feedback's write path.
void BM_BeliefFeedbackWrites(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        Rig rig;
        rig.run(0, BeliefEngine::kMaxBeliefs);
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < n; at += kChunk) {
            for (std::size_t i = at; i < std::min(n, at + kChunk); ++i) {
                rig.engine.update_belief(1 + i % BeliefEngine::kMaxBeliefs, (i % 2) ? 0.95 : 0.05,
                                         velmor::intelligence::BeliefUpdateReason::OBSERVATION_CONFIRMS, {});
            }
            rig.drain();
        }
        const double s = seconds_since(start);
        state.counters["changes_per_s"] = static_cast<double>(n) / s;
        std::printf("belief feedback: %zu changes each moving an edge in %.3f s, %.0f changes/s\n", n, s, n / s);
    }
}
BENCHMARK(BM_BeliefFeedbackWrites)->Arg(50'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The median of several short windows from `from` on: a shared machine's
// pauses spoil single windows, not most of them.
double median_ns_per_event(Rig& rig, std::size_t from) {
    constexpr std::size_t kWindow = 2'000;
    constexpr int kWindows = 7;
    std::vector<double> costs;
    for (int w = 0; w < kWindows; ++w) {
        const auto start = std::chrono::steady_clock::now();
        rig.run(from + w * kWindow, from + (w + 1) * kWindow);
        costs.push_back(seconds_since(start) * 1e9 / kWindow);
    }
    std::sort(costs.begin(), costs.end());
    return costs[kWindows / 2];
}

void BM_BeliefGrowth(benchmark::State& state) {
    for (auto _ : state) {
        Rig rig;
        rig.run(0, 10'000);
        const double early = median_ns_per_event(rig, 10'000);
        rig.run(24'000, 100'000);  // the early windows ended at 24,000
        const double late = median_ns_per_event(rig, 100'000);
        state.counters["ns_per_event_after_10k"] = early;
        state.counters["ns_per_event_after_100k"] = late;
        state.counters["ratio"] = late / early;
        std::printf("belief growth: %.0f ns/event after 10,000 events, %.0f ns/event after 100,000, %.2fx\n", early,
                    late, late / early);
    }
}
BENCHMARK(BM_BeliefGrowth)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
