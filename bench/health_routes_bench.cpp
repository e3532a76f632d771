// Health and feedback figures through the router: the overall verdict at
// 100,000 and 1,000,000 edges; how long the verdict and the graph statistics
// hold the graph's shared lock at 1,000,000 edges beside WHY's p99 on the same
// graph (a writer waits for the longest of them); and one feedback POST, which
// saves the learning file (synced) before it answers.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "logging/logging.h"
#include "query/query_engine.h"
#include "query/vql_parser.h"
#include "reasoning/learning_engine.h"
#include "../tests/web/local_request.h"
#include "web/health_json.h"
#include "web/web_handler.h"

namespace {

using namespace velmor;

constexpr std::uint64_t kT0 = 1'700'000'000'000'000'000ULL;

// 10,000 entities and `edges` edges, a quarter of them BLOCKS, half of those open.
std::unique_ptr<TemporalGraph> health_graph(std::uint64_t edges) {
    auto graph = std::make_unique<TemporalGraph>(3600, 0.0f);
    std::unique_lock lock(graph->get_mutex());
    constexpr std::uint32_t kEntities = 10'000;
    for (std::uint32_t pid = 1; pid <= kEntities; ++pid) graph->get_or_create_entity(pid, "p" + std::to_string(pid), kT0);
    for (std::uint64_t i = 0; i < edges; ++i) {
        CausalEdge e;
        e.type = static_cast<EdgeType>(i % 4);
        e.src_id = 1 + i % kEntities;
        e.dst_id = 1 + (i * 7 + 3) % kEntities;
        e.start_ts = kT0 + i;
        e.end_ts = (i / 4) % 2 == 0 || e.type == EdgeType::SPAWNS ? kT0 + i + 1 : 0;
        e.metadata = i;
        e.confidence = 0.5f;
        graph->add_edge(e);
    }
    return graph;
}

void BM_HealthVerdict(benchmark::State& state) {
    Logger::set_min_level(LogLevel::ERROR);
    static std::unique_ptr<TemporalGraph> graph;
    static std::uint64_t built = 0;
    const auto edges = static_cast<std::uint64_t>(state.range(0));
    if (built != edges) {
        graph.reset();
        graph = health_graph(edges);
        built = edges;
    }
    web::WebHandler handler(nullptr, graph.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, "", "token");
    const web::WebRequest request = testing::local_request("GET", "/api/v1/health");
    for (auto _ : state) {
        web::WebResponse r = handler.handle_request(request);
        benchmark::DoNotOptimize(r.body.data());
    }
    state.counters["edges"] = static_cast<double>(edges);
}
BENCHMARK(BM_HealthVerdict)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The verdict's graph figures are timed alone (taking, holding and releasing
// the lock); the statistics request and WHY whole, which bounds their holds
// from above (WHY holds the lock for nearly all of its time). Microseconds.
void BM_LockHoldsBesideWhy(benchmark::State& state) {
    Logger::set_min_level(LogLevel::ERROR);
    using Clock = std::chrono::steady_clock;
    constexpr int kRequests = 400;
    const std::unique_ptr<TemporalGraph> graph = health_graph(1'000'000);
    web::WebHandler handler(nullptr, graph.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, "", "token");
    query::QueryEngine engine(*graph);
    auto timed_us = [](auto&& run) {
        const auto t0 = Clock::now();
        run();
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    };
    std::vector<double> verdict, stats, why;
    // First calls pay one-time costs (static tables, the first allocations)
    // that no later hold repeats.
    handler.handle_request(testing::local_request("GET", "/api/v1/health"));
    handler.handle_request(testing::local_request("GET", "/api/v1/graph/stats"));
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) {
            const auto pid = static_cast<std::uint32_t>(1 + (i * 97) % 10'000);
            const query::ParsedQuery q = query::VqlParser::parse("WHY pid=" + std::to_string(pid));
            why.push_back(timed_us([&] { benchmark::DoNotOptimize(engine.execute(q, query::QueryPriority::BATCH)); }));
            // The verdict's figures are read under the hold and nowhere else.
            verdict.push_back(timed_us([&] { benchmark::DoNotOptimize(web::detail::health_graph_figures(graph.get())); }));
            stats.push_back(timed_us([&] {
                benchmark::DoNotOptimize(handler.handle_request(testing::local_request("GET", "/api/v1/graph/stats")));
            }));
        }
    }
    std::sort(why.begin(), why.end());
    state.counters["why_p99_us"] = why[why.size() * 99 / 100];
    state.counters["verdict_max_us"] = *std::max_element(verdict.begin(), verdict.end());
    state.counters["stats_max_us"] = *std::max_element(stats.begin(), stats.end());
}
BENCHMARK(BM_LockHoldsBesideWhy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FeedbackPost(benchmark::State& state) {
    Logger::set_min_level(LogLevel::ERROR);
    const std::string dir = "/tmp/velmor_health_bench_" + std::to_string(::getpid());
    event_bus::EventBus bus;
    learning::LearningEngine learning(bus, dir + "/learning.json");
    web::WebHandler handler(nullptr, nullptr, nullptr, nullptr, nullptr, &learning, nullptr, nullptr, nullptr,
                            nullptr, "", "token");
    const web::WebRequest request =
        testing::local_request("POST", "/api/v1/feedback", R"({"rating":1,"factor_temporal":0.7})");
    for (auto _ : state) {
        web::WebResponse r = handler.handle_request(request);
        benchmark::DoNotOptimize(r.body.data());
    }
    learning.reset_to_defaults();
    std::remove((dir + "/learning.json").c_str());
    ::rmdir(dir.c_str());
}
BENCHMARK(BM_FeedbackPost)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
