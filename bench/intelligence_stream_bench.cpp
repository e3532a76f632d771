// Graph-stream events handled per second by the world model and the belief
// engine together on the bus's dispatcher (each belief's announcement fed
// back through the graph), over a 100,000-edge graph, beside the builder's
// synced ingest rate measured in the same run: the analysis must keep up
// with what the builder can publish. Also each handler alone on the calling
// thread, the split a profile starts from.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "builder_support.h"
#include "event_bus/event_bus.h"
#include "event_bus/subscription.h"
#include "graph/graph_stream.h"
#include "graph_stream_feed.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "intelligence/knowledge/world_model.h"
#include "logging/logging.h"
#include "synced_builder.h"

namespace {

using velmor::CausalEdge;
using velmor::EdgeType;
using velmor::TemporalGraph;
using velmor::graph_stream::GraphStreamEvent;
using velmor::intelligence::BeliefEngine;
using velmor::intelligence::WorldModel;

constexpr std::size_t kGraphEdges = 100'000;
constexpr std::uint32_t kEntities = 2'000;
constexpr std::size_t kEvents = 100'000;
// Events are published in chunks the bus queue holds with their announcements.
constexpr std::size_t kChunk = 5'000;

using Marker = velmor::bench::StreamMarker;

// CPU time of this thread: on a shared machine, time spent waiting for a core
// is not the handlers' cost.
double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The belief engine benchmark's graph and event mix: half the edges closed,
// openings carry their edge id, closes none, one close in ten no source.
struct Rig {
    Rig() : graph(3600, 0.0f), model(bus, graph), engine(bus, graph) {
        velmor::Logger::set_min_level(velmor::LogLevel::WARN);
        templates = velmor::bench::fill_stream_graph(graph, kEntities, kGraphEdges);
        marker_sub = bus.subscribe<Marker>(
            [this](const Marker&) {
                dispatcher_cpu_s.store(thread_cpu_s());
                markers.fetch_add(1);
            },
            "bench_marker");
    }
    ~Rig() {
        engine.stop();
        model.stop();
        bus.stop_async_processing();
    }

    std::unique_ptr<GraphStreamEvent> event(std::size_t i) const {
        return velmor::bench::copy_stream_event(templates[(i * 7919) % kGraphEdges]);
    }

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
    WorldModel model;
    BeliefEngine engine;
    std::vector<GraphStreamEvent> templates;
    std::atomic<std::uint64_t> markers{0};
    // The dispatcher's CPU time at the last marker it handled.
    std::atomic<double> dispatcher_cpu_s{0};
    std::unique_ptr<velmor::event_bus::Subscription> marker_sub;
};

double synced_ingest_rate(std::size_t n) {
    velmor::bench::DiskFolder folder("bench_intelligence_ingest");
    velmor::bench::SyncedBuilder rig(folder.path);
    velmor::bench::EventMix mix;
    std::uint64_t t = 1'700'000'000'000'000'000ULL;
    for (std::size_t i = 0; i < n; ++i) rig.queue.enqueue(mix.next(t += 1000));
    const auto start = std::chrono::steady_clock::now();
    rig.builder.start();
    rig.wait_processed(n);
    const double s = seconds_since(start);
    rig.builder.stop();
    return static_cast<double>(n) / s;
}

struct BothRate {
    double wall = 0;  // events per second of wall time
    double cpu = 0;   // events per second of the dispatcher's CPU time
};

BothRate both_on_dispatcher_rate(std::size_t n, std::size_t* beliefs, std::uint64_t* dropped) {
    Rig rig;
    rig.bus.start_async_processing();
    rig.model.start();
    rig.engine.start();
    rig.drain();
    const double cpu_start = rig.dispatcher_cpu_s.load();
    const auto start = std::chrono::steady_clock::now();
    rig.run(0, n);
    const double s = seconds_since(start);
    *beliefs = rig.engine.belief_count();
    *dropped = rig.bus.get_dropped_count();
    return {static_cast<double>(n) / s, static_cast<double>(n) / (rig.dispatcher_cpu_s.load() - cpu_start)};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Synced ingest and both handlers alternate three times; the medians and
// their ratio stand, since either may meet a busy moment of a shared machine.
void BM_IntelligenceStreamVsSyncedIngest(benchmark::State& state) {
    velmor::Logger::set_min_level(velmor::LogLevel::WARN);
    for (auto _ : state) {
        std::vector<double> ingest, both, both_cpu;
        std::size_t beliefs = 0;
        std::uint64_t dropped = 0;
        for (int round = 0; round < 3; ++round) {
            ingest.push_back(synced_ingest_rate(kEvents));
            const BothRate r = both_on_dispatcher_rate(kEvents, &beliefs, &dropped);
            both.push_back(r.wall);
            both_cpu.push_back(r.cpu);
        }
        const double i = median(ingest);
        const double b = median(both);
        state.counters["synced_ingest_events_per_s"] = i;
        state.counters["both_events_per_s"] = b;
        state.counters["both_events_per_dispatcher_cpu_s"] = median(both_cpu);
        state.counters["ratio"] = b / i;
        state.counters["dropped"] = static_cast<double>(dropped);
        std::printf("synced ingest %.0f events/s (runs %.0f %.0f %.0f); world model + belief engine on the "
                    "dispatcher %.0f events/s (runs %.0f %.0f %.0f; %.0f per second of the dispatcher's CPU), %zu beliefs kept, "
                    "%llu dropped; ratio %.2fx\n",
                    i, ingest[0], ingest[1], ingest[2], b, both[0], both[1], both[2], median(both_cpu), beliefs,
                    static_cast<unsigned long long>(dropped), b / i);
    }
}
BENCHMARK(BM_IntelligenceStreamVsSyncedIngest)->Iterations(1)->Unit(benchmark::kMillisecond);

// Each handler on the calling thread, no dispatcher: a bus without one
// delivers at once, so the belief engine's announcement reaches its own
// feedback handler inside the call.
void BM_HandlersAlone(benchmark::State& state) {
    const bool belief = state.range(0) != 0;
    for (auto _ : state) {
        Rig rig;
        rig.marker_sub.reset();
        if (belief) rig.engine.start();
        std::vector<std::unique_ptr<GraphStreamEvent>> events;
        for (std::size_t i = 0; i < kEvents; ++i) events.push_back(rig.event(i));
        const double cpu_start = thread_cpu_s();
        const auto start = std::chrono::steady_clock::now();
        for (const auto& e : events) {
            if (belief) {
                rig.engine.on_graph_stream_event(*e);
            } else {
                rig.model.on_graph_stream_event(*e);
            }
        }
        const double s = seconds_since(start);
        const double cpu = thread_cpu_s() - cpu_start;
        state.counters["events_per_s"] = static_cast<double>(kEvents) / s;
        state.counters["ns_per_event_cpu"] = cpu * 1e9 / static_cast<double>(kEvents);
        std::printf("%s alone: %zu events in %.3f s, %.0f events/s, %.0f ns of CPU per event\n",
                    belief ? "belief engine" : "world model", kEvents, s, kEvents / s, cpu * 1e9 / kEvents);
    }
}
BENCHMARK(BM_HandlersAlone)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
