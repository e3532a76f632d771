// The world model's cost per graph-stream event. Throughput: events handled per
// second on the bus's dispatcher over a 100,000-edge graph of 20,000 processes
// (edges recurring, as relations do), the publisher kept no more than two
// chunks ahead so nothing is shed; wall time, so quote it with the machine's
// load. Growth: the handler's cost per event after
// 10,000 events beside after 150,000, on a stream of ever-new processes that
// keeps both limits full and evicting from event 120,000 on.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "event_bus/event_bus.h"
#include "graph/graph_stream.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/world_model.h"
#include "logging/logging.h"

namespace {

using velmor::CausalEdge;
using velmor::EdgeType;
using velmor::GraphMutex;
using velmor::TemporalGraph;
using velmor::event_bus::Event;
using velmor::event_bus::EventBus;
using velmor::event_bus::EventPriority;
using velmor::graph_stream::GraphStreamEvent;
using velmor::intelligence::WorldModel;

class ChunkMarker : public Event {
    VELMOR_EVENT_TYPE(ChunkMarker)
public:
    explicit ChunkMarker(std::uint64_t n) : Event("Bench", EventPriority::HIGH), n(n) {}
    std::uint64_t n;
};

// CPU time of this thread: on a shared machine, time spent waiting for a core
// is not the model's cost.
double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

struct Graph {
    TemporalGraph graph{3600, 0.0f};
    std::vector<std::uint64_t> processes;
    // What an event needs of each edge; copies of the graph's records would
    // churn the heap the model then allocates from.
    struct EdgeRef {
        std::uint64_t id, src, dst, key;
        EdgeType type;
    };
    std::vector<EdgeRef> edges;

    void add_processes(std::uint32_t count, std::uint64_t birth) {
        std::unique_lock<GraphMutex> lock(graph.get_mutex());
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto pid = static_cast<std::uint32_t>(processes.size() + 1);
            processes.push_back(graph.get_or_create_entity(pid, "proc_" + std::to_string(pid % 500), birth + pid).id);
        }
    }
    void add_edge(std::size_t src, std::size_t dst, EdgeType type, std::uint64_t key, std::uint64_t start) {
        std::unique_lock<GraphMutex> lock(graph.get_mutex());
        CausalEdge edge;
        edge.src_id = processes[src];
        edge.dst_id = processes[dst];
        edge.type = type;
        edge.metadata = key;
        edge.start_ts = start;
        edge.confidence = 0.8f;
        graph.add_edge(edge);
        edges.push_back({edge.id, edge.src_id, edge.dst_id, key, type});
    }
    std::unique_ptr<GraphStreamEvent> event_for(std::size_t edge, std::uint64_t t) const {
        auto event = std::make_unique<GraphStreamEvent>();
        const EdgeRef& e = edges[edge];
        event->edge_id = e.id;
        event->src_id = e.src;
        event->dst_id = e.dst;
        event->edge_type = e.type;
        event->metadata = e.key;
        event->timestamp_ns = t;
        return event;
    }
};

// range(1) 0: the bus alone (a subscriber that does nothing), the ceiling the
// dispatcher itself sets; 1: the world model subscribed, from empty (most
// events create a relationship); 2: the same after a first pass of as many
// events, so most find their entities and relationships, as in a daemon that
// has been running a while.
void BM_WorldModelDispatcherThroughput(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    const bool with_model = state.range(1) != 0;
    const bool warm = state.range(1) == 2;
    velmor::Logger::set_min_level(velmor::LogLevel::WARN);
    constexpr std::uint64_t kChunk = 20'000;
    for (auto _ : state) {
        Graph g;
        const std::uint64_t t0 = now_ns();
        g.add_processes(20'000, t0);
        std::mt19937_64 rng(7);
        for (std::size_t i = 0; i < 100'000; ++i) {
            g.add_edge(rng() % 20'000, rng() % 20'000, static_cast<EdgeType>(i % 4), i, t0 + i);
        }
        // Events in the order the builder would send them, made before timing,
        // stamped after the entities will be created so every touch counts.
        const std::uint64_t base = now_ns() + 60'000'000'000ULL;
        std::vector<std::unique_ptr<GraphStreamEvent>> events;
        events.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) events.push_back(g.event_for(rng() % g.edges.size(), base + 1'000 * i));

        EventBus bus;
        WorldModel model(bus, g.graph);
        if (warm) {
            for (std::uint64_t i = 0; i < n; ++i) {
                model.on_graph_stream_event(*g.event_for(rng() % g.edges.size(), base - 1'000'000'000ULL + i));
            }
        }
        std::atomic<std::uint64_t> handled_chunks{0};
        // Read on the dispatcher thread at the first and the last marker: its
        // CPU time for the run, which waiting for a core does not inflate.
        double dispatcher_cpu_first = 0, dispatcher_cpu_last = 0;
        auto marker = bus.subscribe<ChunkMarker>(
            [&](const ChunkMarker& m) {
                (m.n == 0 ? dispatcher_cpu_first : dispatcher_cpu_last) = thread_cpu_s();
                handled_chunks.store(m.n, std::memory_order_release);
            },
            "marker");
        std::unique_ptr<velmor::event_bus::Subscription> bare;
        if (with_model) {
            model.start();
        } else {
            bare = bus.subscribe<GraphStreamEvent>([](const GraphStreamEvent& e) { benchmark::DoNotOptimize(&e); },
                                                   "bare");
        }
        bus.start_async_processing();

        bus.publish(std::make_unique<ChunkMarker>(0));
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t chunk = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            bus.publish(std::move(events[i]));
            if ((i + 1) % kChunk == 0 || i + 1 == n) {
                bus.publish(std::make_unique<ChunkMarker>(++chunk));
                while (handled_chunks.load(std::memory_order_acquire) + 2 <= chunk) std::this_thread::yield();
            }
        }
        while (handled_chunks.load(std::memory_order_acquire) < chunk) std::this_thread::yield();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double rate = static_cast<double>(n) / s;
        const double cpu_rate = static_cast<double>(n) / (dispatcher_cpu_last - dispatcher_cpu_first);
        state.counters["events_per_s"] = rate;
        state.counters["events_per_dispatcher_cpu_s"] = cpu_rate;
        state.counters["dropped"] = static_cast<double>(bus.get_dropped_count());
        state.counters["entities"] = static_cast<double>(model.get_entity_count());
        state.counters["relationships"] = static_cast<double>(model.get_relationship_count());
        std::printf("%s on the dispatcher: %llu events in %.3f s, %.0f events/s (%.0f per second of the "
                    "dispatcher's CPU), %llu dropped, %llu entities, %llu relationships\n",
                    !with_model ? "bus alone" : warm ? "world model (warm)" : "world model (from empty)", static_cast<unsigned long long>(n), s, rate, cpu_rate,
                    static_cast<unsigned long long>(bus.get_dropped_count()),
                    static_cast<unsigned long long>(model.get_entity_count()),
                    static_cast<unsigned long long>(model.get_relationship_count()));
        model.stop();
        bus.stop_async_processing();
    }
}

// range(0) 0: the model's own limits; 1: limits lifted, the same stream, to
// tell what the larger working set costs from what evicting costs.
void BM_WorldModelGrowth(benchmark::State& state) {
    velmor::Logger::set_min_level(velmor::LogLevel::WARN);
    // Freed memory stays with the process, so every model after the first
    // fills pages an earlier one used: whether the allocator happened to hand
    // pages back to the kernel between two runs (each fault costs
    // microseconds on a virtual machine) would otherwise swing the early
    // window by more than the model's own cost.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    const bool lifted = state.range(0) != 0;
    const velmor::intelligence::WorldModelLimits limits =
        lifted ? velmor::intelligence::WorldModelLimits{.max_entities = 1'000'000, .max_relationships = 1'000'000}
               : velmor::intelligence::WorldModelLimits{};
    constexpr std::uint64_t kEvents = 160'000;
    constexpr std::uint64_t kWindow = 10'000;
    constexpr std::uint64_t kEarly = 10'000;   // window [10,000, 20,000)
    constexpr std::uint64_t kLate = 150'000;   // window [150,000, 160,000)
    constexpr std::size_t kEventsPerProcess = 6;
    for (auto _ : state) {
        Graph g;
        const std::uint64_t t0 = now_ns();
        g.add_processes(static_cast<std::uint32_t>(kEvents / kEventsPerProcess + 1), t0);
        std::mt19937_64 rng(11);
        // Edge i: from a new process every six edges to one of the 3,000 before
        // it, so each live entity holds about ten relationships.
        for (std::size_t i = 0; i < kEvents; ++i) {
            const std::size_t src = i / kEventsPerProcess + 1;
            const std::size_t back = 1 + rng() % 3'000;
            const std::size_t dst = src > back ? src - back : 0;
            g.add_edge(src, dst, static_cast<EdgeType>(i % 4), i, t0 + i);
        }
        std::vector<std::unique_ptr<GraphStreamEvent>> events;
        events.reserve(kEvents);
        const std::uint64_t base = now_ns() + 60'000'000'000ULL;
        for (std::uint64_t i = 0; i < kEvents; ++i) events.push_back(g.event_for(i, base + 1'000 * i));

        // Nine fresh models over the same graph and events; the medians
        // stand, since a 10,000-event window is short on a shared machine
        // and the first model's early window also pays for fresh pages.
        constexpr int kRuns = 9;
        std::vector<double> early, late, ratio;
        std::uint64_t late_entities = 0, late_relationships = 0;
        for (int run = 0; run < kRuns; ++run) {
            EventBus bus;
            WorldModel model(bus, g.graph, velmor::util::SystemClock::instance(), limits);
            double early_s = 0, late_s = 0;
            double start = thread_cpu_s();
            for (std::uint64_t i = 0; i < kEvents; ++i) {
                if (i == kEarly || i == kLate) start = thread_cpu_s();
                if (i == kLate) {
                    late_entities = model.get_entity_count();
                    late_relationships = model.get_relationship_count();
                }
                model.on_graph_stream_event(*events[i]);
                if (i + 1 == kEarly + kWindow) early_s = thread_cpu_s() - start;
                if (i + 1 == kLate + kWindow) late_s = thread_cpu_s() - start;
            }
            early.push_back(early_s * 1e9 / kWindow);
            late.push_back(late_s * 1e9 / kWindow);
            ratio.push_back(late.back() / early.back());
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        const double early_ns = median(early);
        const double late_ns = median(late);
        state.counters["ns_per_event_after_10k"] = early_ns;
        state.counters["ns_per_event_after_150k"] = late_ns;
        state.counters["growth"] = median(ratio);
        std::printf("world model growth%s (thread CPU time, median of %d): %.0f ns/event after 10,000 events, %.0f "
                    "ns/event after 150,000 (%llu entities, %llu relationships at its start); ratio %.2fx "
                    "(runs:",
                    lifted ? ", limits lifted" : "", kRuns, early_ns, late_ns, static_cast<unsigned long long>(late_entities),
                    static_cast<unsigned long long>(late_relationships), median(ratio));
        for (double r : ratio) std::printf(" %.2f", r);
        std::printf(")\n");
    }
}

BENCHMARK(BM_WorldModelDispatcherThroughput)->Args({200'000, 0})->Args({200'000, 1})->Args({200'000, 2})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorldModelGrowth)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
