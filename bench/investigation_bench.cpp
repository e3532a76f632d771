// Growth of one investigation with the graph: `investigate` over 1,000,000
// edges beside the same over 100,000 (same entities, fake machine providers,
// 1,000 beliefs), median of many calls each. Beside it, what counting the open
// blocking edges by walking every edge costs at each size: an investigation
// needs that count for its hypotheses, its next steps and its answer, so three
// walks were the part that grew with the edges.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "intelligence/knowledge/world_model.h"
#include "logging/logging.h"
#include "perception/attention_engine.h"
#include "perception/inference_engine.h"
#include "reasoning/investigation_engine.h"
#include "reasoning/reasoning_engine.h"

namespace {

using velmor::CausalEdge;
using velmor::EdgeType;
using velmor::TemporalGraph;
namespace intel = velmor::intelligence;

// Pids 1 to 2,000 become the graph's ordinary entities; chrome takes pid 2,001 and its three
// blockers take 2,002 to 2,004, so none of them collide.
constexpr std::uint32_t kEntities = 2'000;
constexpr std::size_t kBeliefs = 1'000;
// An odd count, so v[size / 2] in median is the true middle sample: index 30 of 61.
constexpr int kCalls = 61;

// Members are built in declaration order, bus and graph first. The investigation engine is
// declared last because its constructor takes the other engines.
struct Rig {
    explicit Rig(std::size_t edges)
        : graph(3600, 0.0f),
          attention(bus),
          reasoning(graph, bus),
          inference(graph, bus),
          beliefs(bus, graph),
          world(bus, graph),
          engine(bus, graph, attention, reasoning, inference, beliefs, world) {
        velmor::Logger::set_min_level(velmor::LogLevel::WARN);
        // Each edge takes exactly three draws, so with the same seed the smaller Rig's random
        // edges are the first 100,000 edges of the larger Rig's.
        std::mt19937_64 rng(11);
        std::vector<std::uint64_t> ids;
        {
            // Held exclusively for the whole fill: the entities, chrome's blockers and every
            // random edge with its close.
            std::lock_guard lock(graph.get_mutex());
            for (std::uint32_t pid = 1; pid <= kEntities; ++pid) {
                ids.push_back(graph.get_or_create_entity(pid, "proc-" + std::to_string(pid), 1).id);
            }
            // The question's entity with blockers of its own behind it: its
            // neighbourhood stays the same while the rest of the graph grows.
            const std::uint64_t chrome = graph.get_or_create_entity(kEntities + 1, "chrome", 1).id;
            for (std::uint32_t i = 0; i < 3; ++i) {
                CausalEdge e;
                e.src_id = graph.get_or_create_entity(kEntities + 2 + i, "blocker-" + std::to_string(i), 1).id;
                e.dst_id = chrome;
                e.type = EdgeType::BLOCKS;
                // These values stay above any random edge's metadata, which is at most 999,999.
                // Closes keyed on metadata for the random edges therefore never match a blocker.
                e.metadata = 1'000'000'000ULL + i;
                e.start_ts = 500;
                graph.add_edge(e);
            }
            for (std::size_t i = 0; i < edges; ++i) {
                CausalEdge e;
                e.src_id = ids[rng() % ids.size()];
                e.dst_id = ids[rng() % ids.size()];
                // Picks one of the enum values 0 to 3.
                e.type = static_cast<EdgeType>(rng() % 4);
                // SPAWNS edges end at their own start, so they are closed from birth. The other
                // types start open.
                e.end_ts = e.type == EdgeType::SPAWNS ? 1'000 + i : 0;
                e.metadata = i;
                e.start_ts = 1'000 + i;
                graph.add_edge(e);
                // Every odd-indexed edge that is still open is closed, which leaves about half the
                // open edges open. For example, i = 1 closes at 2,000,001.
                if (i % 2 == 1 && e.is_open()) {
                    graph.close_edge_by_entities(e.src_id, e.dst_id, e.type, e.metadata, 2'000'000 + i);
                }
            }
        }
        // Subjects cycle through proc-0 to proc-999 and objects run from proc-1 to proc-1000, so
        // all names exist. Each belief cites two random edge ids in 1..edges. Confidence runs from
        // 0.5 to 0.99 in steps of i % 50; i = 49 gives 0.99.
        for (std::size_t i = 0; i < kBeliefs; ++i) {
            beliefs.create_belief("proc-" + std::to_string(i % kEntities), "blocks", "proc-" + std::to_string(i + 1),
                                  {1 + rng() % edges, 1 + rng() % edges}, intel::Provenance{},
                                  0.5 + static_cast<double>(i % 50) / 100.0);
        }
        processes.reserve(400);
        // Each seventh entry is named chrome (i = 0, 7, …, 399), which makes 58 of the 400.
        for (int i = 0; i < 400; ++i) {
            processes.push_back({i % 7 == 0 ? "chrome" : "proc-" + std::to_string(i), 1000 + i,
                                 static_cast<double>(i % 13), 10.0 + i});
        }
        // These replace the machine queries, so every investigation sees the same fixed list. The
        // lambda captures this, so a Rig must not be moved or copied.
        engine.process_list_provider = [this] { return processes; };
        engine.system_summary_provider = [] { return intel::SystemSummary{80.0, false, 0, 0}; };
    }

    // at throws if chrome is missing, but the constructor always creates it. The shared lock
    // covers only the lookup and is released before the analysis runs.
    velmor::reasoning::ReasoningResult analyze_chrome() {
        std::uint64_t chrome = 0;
        {
            std::shared_lock lock(graph.mutex);
            chrome = graph.entity_by_name.at("chrome");
        }
        return reasoning.analyze_root_cause(chrome, false, 0);
    }

    // What counting by walking every edge under the shared lock costs, once.
    double median_walk_us() {
        // Eleven samples; the median is index 5 after sorting.
        std::vector<double> us;
        for (int i = 0; i < 11; ++i) {
            const auto start = std::chrono::steady_clock::now();
            std::uint64_t n = 0;
            {
                std::shared_lock lock(graph.mutex);
                // Counts open BLOCKS edges, where end_ts == 0. The count then goes through
                // DoNotOptimize so the loop is not removed.
                for (const auto& [id, e] : graph.edges) n += (e.type == EdgeType::BLOCKS && e.end_ts == 0) ? 1 : 0;
            }
            benchmark::DoNotOptimize(n);
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(us.begin(), us.end());
        return us[us.size() / 2];
    }

    velmor::event_bus::EventBus bus;
    TemporalGraph graph;
    velmor::attention::AttentionEngine attention;
    velmor::reasoning::ReasoningEngine reasoning;
    velmor::inference::InferenceEngine inference;
    intel::BeliefEngine beliefs;
    intel::WorldModel world;
    intel::InvestigationEngine engine;
    std::vector<intel::ProcessStats> processes;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Wall time in microseconds, including any waiting inside f.
double time_us(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// Both graphs live at once and their calls alternate, so a busy moment of a
// shared machine falls on both sizes alike.
void BM_InvestigateGrowth(benchmark::State& state) {
    for (auto _ : state) {
        // The larger graph is built after the smaller one, and both stay alive until the end of
        // the iteration.
        Rig small(100'000);
        Rig large(1'000'000);
        std::vector<double> small_us, large_us, small_rc, large_rc;
        // Each round times four calls in a fixed order, alternating sizes. Every vector therefore
        // ends with kCalls samples.
        for (int i = 0; i < kCalls; ++i) {
            small_us.push_back(time_us([&] { benchmark::DoNotOptimize(small.engine.investigate("why is chrome slow")); }));
            large_us.push_back(time_us([&] { benchmark::DoNotOptimize(large.engine.investigate("why is chrome slow")); }));
            small_rc.push_back(time_us([&] { benchmark::DoNotOptimize(small.analyze_chrome()); }));
            large_rc.push_back(time_us([&] { benchmark::DoNotOptimize(large.analyze_chrome()); }));
        }
        const double s = median(small_us), l = median(large_us);
        const double small_walk = small.median_walk_us(), large_walk = large.median_walk_us();
        state.counters["us_100k_edges"] = s;
        state.counters["us_1m_edges"] = l;
        state.counters["ratio"] = l / s;
        state.counters["reasoning_us_100k"] = median(small_rc);
        state.counters["reasoning_us_1m"] = median(large_rc);
        state.counters["walk_us_100k"] = small_walk;
        state.counters["walk_us_1m"] = large_walk;
        std::printf("investigate: %.0f us over 100,000 edges, %.0f us over 1,000,000: %.2fx\n", s, l, l / s);
        // Projects three extra walks onto each size. For example, s = 1000, l = 1500, walks of 200
        // and 2000 give (1500 + 6000) / (1000 + 600) = 4.69x.
        std::printf("one walk of every edge: %.0f us over 100,000, %.0f us over 1,000,000; three walks would add "
                    "%.0f us to the larger investigation (%.2fx)\n",
                    small_walk, large_walk, 3 * large_walk, (l + 3 * large_walk) / (s + 3 * small_walk));
        std::printf("of which the root-cause analysis alone: %.0f us over 100,000, %.0f us over 1,000,000\n",
                    median(small_rc), median(large_rc));
    }
}
// A single iteration; the repeated sampling happens inside it through kCalls.
BENCHMARK(BM_InvestigateGrowth)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
