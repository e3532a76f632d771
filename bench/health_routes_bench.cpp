// Health and feedback figures through the router: the overall verdict, which
// counts the graph's BLOCKS edges under one shared hold (so a writer waits for
// that walk), at 100,000 and 1,000,000 edges; and one feedback POST, which
// saves the learning file (synced) before it answers.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>

#include <memory>
#include <mutex>
#include <string>

#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "logging/logging.h"
#include "reasoning/learning_engine.h"
#include "../tests/web/local_request.h"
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
