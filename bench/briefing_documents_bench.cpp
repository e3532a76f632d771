// The timeline and the daily briefing against the bare reads under them: a
// week-long busy journal (the timeline page with moments against the copies
// the journal hands out plus one sort), and a 1,000,000-edge graph with
// 100,000 open edges (the briefing's glance, taken without a journal, against
// a walk that only looks up both ends of each open edge).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "activity/activity_store.h"
#include "briefing/briefing_context.h"
#include "briefing/briefing_document.h"
#include "briefing/timeline_document.h"
#include "graph/temporal_graph.h"
#include "logging/logging.h"
#include "support/journal_fixture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace {

using namespace velmor;

constexpr std::uint64_t kNowMs = 1'700'000'000'000ULL;
constexpr std::uint64_t kWeekMs = 604'800'000;

struct Week {
    testing::TempDir dir;
    testing::ManualClock clock{kNowMs * 1'000'000};
    std::unique_ptr<activity::ActivityStore> store;
    briefing::BriefingContext context;

    Week() {
        Logger::set_min_level(LogLevel::ERROR);
        store = testing::load_journal(dir.file("activity.json"), testing::week_journal(kNowMs, 8400), clock);
        context.activity = store.get();
        context.clock = &clock;
    }
    static Week& get() {
        static Week week;
        return week;
    }
};

void BM_WeekBareRead(benchmark::State& state) {
    const auto& store = *Week::get().store;
    for (auto _ : state) {
        auto sessions = store.sessions_since(kNowMs - kWeekMs);
        auto edits = store.file_edits_since(kNowMs - kWeekMs, 200);
        auto claims = store.agent_claims_since(kNowMs - kWeekMs, 200);
        std::sort(sessions.begin(), sessions.end(),
                  [](const activity::AppSession& a, const activity::AppSession& b) { return a.start_ms > b.start_ms; });
        benchmark::DoNotOptimize(sessions.data());
        benchmark::DoNotOptimize(edits.data());
        benchmark::DoNotOptimize(claims.data());
    }
    state.counters["sessions"] = static_cast<double>(store.sessions_since(kNowMs - kWeekMs).size());
}
BENCHMARK(BM_WeekBareRead)->Unit(benchmark::kMicrosecond);

// Arg: before_ms 0 (the first page) or 1 (a page from the middle of the week).
void BM_TimelinePage50WithMoments(benchmark::State& state) {
    const auto& context = Week::get().context;
    const std::uint64_t before = state.range(0) == 0 ? 0 : kNowMs - kWeekMs / 2;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string doc = briefing::build_timeline_json(context, 50, before, true);
        bytes = doc.size();
        benchmark::DoNotOptimize(doc.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TimelinePage50WithMoments)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 1,000,000 edges among 20,000 processes named like a busy machine's, one in
// ten still open. Built straight into the maps the glance reads.
struct BigGraph {
    static constexpr std::size_t kEdges = 1'000'000;
    static constexpr std::size_t kEntities = 20'000;
    std::unique_ptr<TemporalGraph> graph;
    briefing::BriefingContext context;

    BigGraph() {
        Logger::set_min_level(LogLevel::ERROR);
        graph = std::make_unique<TemporalGraph>(3600, 0.0f);
        static const char* const kNames[] = {"Google Chrome Helper", "/Applications/Slack.app/Contents/MacOS/Slack",
                                             "Cursor Helper (Renderer)", "node", "python3", "mds_stores", "git",
                                             "clang", "zsh", "kernel_task"};
        std::unique_lock lock(graph->mutex);
        graph->entities.reserve(kEntities);
        std::vector<std::uint64_t> ids;
        ids.reserve(kEntities);
        for (std::uint32_t i = 0; i < kEntities; ++i) {
            const std::uint64_t id = (static_cast<std::uint64_t>(i + 1) << 32) | (i * 2654435761u);
            Entity e;
            e.id = id;
            e.pid = i + 1;
            e.name = std::string(kNames[i % 10]) + (i % 3 == 0 ? "" : " " + std::to_string(i % 50));
            graph->entities.emplace(id, std::move(e));
            ids.push_back(id);
        }
        graph->edges.reserve(kEdges);
        std::uint64_t x = 0x9E3779B97F4A7C15ULL;
        for (std::uint64_t n = 1; n <= kEdges; ++n) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            CausalEdge e;
            e.id = n;
            e.src_id = ids[x % kEntities];
            // One end in a hundred names no entity (it was pruned), as a long run leaves some.
            e.dst_id = (x >> 20) % 100 == 0 ? 0xDEAD0000ULL + n : ids[(x >> 24) % kEntities];
            e.start_ts = n;
            e.end_ts = n % 10 == 0 ? 0 : n + 1;
            graph->edges.emplace(n, std::move(e));
        }
        context.graph = graph.get();
        context.collector_capabilities = "spawns,blocks,feeds,contends,proc_exit";
    }
    static BigGraph& get() {
        static BigGraph g;
        return g;
    }
};

void BM_GraphBareOpenEdgeWalk(benchmark::State& state) {
    const TemporalGraph& g = *BigGraph::get().graph;
    for (auto _ : state) {
        std::shared_lock lock(g.mutex);
        std::uint64_t open = 0, found = 0;
        for (const auto& [id, edge] : g.edges) {
            if (edge.end_ts != 0) continue;
            ++open;
            found += g.entities.count(edge.src_id) + g.entities.count(edge.dst_id);
        }
        benchmark::DoNotOptimize(open);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_GraphBareOpenEdgeWalk)->Unit(benchmark::kMillisecond);

void BM_BriefingGraphGlanceNoJournal(benchmark::State& state) {
    const auto& context = BigGraph::get().context;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string doc = briefing::build_briefing_json(context);
        bytes = doc.size();
        benchmark::DoNotOptimize(doc.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BriefingGraphGlanceNoJournal)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
