// Cost of one GET /api/v1/graph?limit=100 through WebHandler::handle_request
// over a graph of 100,000 edges and one of 1,000,000 (a tenth as many
// entities): a page costs its page, so the larger graph may cost at most 1.5x
// per request. BM_GraphPage times each size on its own; BM_GraphPageGrowth
// alternates the two in rounds and reports the median of each and their ratio.
// VELMOR_BENCH_ROUNDS (default 15) sets the rounds. Not run in CI.
//
//   bench_web_graph_bench --prepare-home DIR [EDGES]
// instead writes a daemon home in DIR whose sealed snapshot holds a graph of
// EDGES edges (default 100,000) built as above, for bench/web_vs_nginx.sh to
// start the real daemon from.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <filesystem>

#include "graph/temporal_graph.h"
#include "logging/logging.h"
#include "wal/sealed_snapshot.h"
#include "wal/wal.h"
#include "web/web_handler.h"
#include "../tests/web/local_request.h"

namespace {

using velmor::CausalEdge;
using velmor::EdgeType;
using velmor::TemporalGraph;
using velmor::web::WebHandler;
using velmor::web::WebRequest;

constexpr std::size_t kSmall = 100'000;
constexpr std::size_t kLarge = 1'000'000;

// A graph and the handler that serves it; built once per size.
struct Served {
    std::unique_ptr<TemporalGraph> graph;
    std::unique_ptr<WebHandler> handler;
};

std::uint64_t wall_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// `edges` edges among a tenth as many named processes, started over the last
// hour and a third of them closed, so a daemon's pruner keeps them all. The
// pids lie above any real pid_max: live collection never meets them.
void fill(TemporalGraph& g, std::size_t edges) {
    const std::uint64_t now = wall_ns();
    const auto entities = static_cast<std::uint32_t>(std::max<std::size_t>(edges / 10, 1));
    std::unique_lock lock(g.mutex);
    std::vector<std::uint64_t> ids;
    ids.reserve(entities);
    for (std::uint32_t i = 0; i < entities; ++i) {
        const std::uint32_t pid = 5'000'000 + i;
        ids.push_back(g.get_or_create_entity(pid, "process_" + std::to_string(i), now - 3'600'000'000'000ULL).id);
    }
    for (std::size_t i = 0; i < edges; ++i) {
        CausalEdge e;
        e.type = static_cast<EdgeType>(i % 4);
        e.src_id = ids[i % ids.size()];
        e.dst_id = ids[(i * 7 + 1) % ids.size()];
        e.start_ts = now - 3'000'000'000'000ULL + i * 1000;
        e.end_ts = i % 3 == 0 ? e.start_ts + 500 : 0;
        e.metadata = i + 1;
        e.confidence = 0.5f + static_cast<float>(i % 50) / 100.0f;
        e.source_backend = "procfs";
        g.add_edge(e);
    }
}

Served& served(std::size_t edges) {
    static std::map<std::size_t, Served> built;
    Served& s = built[edges];
    if (s.graph) return s;
    velmor::Logger::set_min_level(velmor::LogLevel::ERROR);
    s.graph = std::make_unique<TemporalGraph>(3600, 0.0f);
    TemporalGraph& g = *s.graph;
    fill(g, edges);
    s.handler = std::make_unique<WebHandler>(nullptr, &g, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, std::string(), std::string());
    return s;
}

WebRequest page_request() { return velmor::testing::local_request("GET", "/api/v1/graph?limit=100"); }

void BM_GraphPage(benchmark::State& state) {
    WebHandler& handler = *served(static_cast<std::size_t>(state.range(0))).handler;
    const WebRequest request = page_request();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto reply = handler.handle_request(request);
        bytes = reply.body.size();
        benchmark::DoNotOptimize(reply);
    }
    state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GraphPage)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Mean ns of one request over a batch.
double batch_ns(WebHandler& handler, const WebRequest& request, int requests) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) benchmark::DoNotOptimize(handler.handle_request(request));
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / requests;
}

void BM_GraphPageGrowth(benchmark::State& state) {
    const char* env = std::getenv("VELMOR_BENCH_ROUNDS");
    const int rounds = env ? std::max(1, std::atoi(env)) : 15;
    WebHandler& small = *served(kSmall).handler;
    WebHandler& large = *served(kLarge).handler;
    const WebRequest request = page_request();
    std::vector<double> small_ns, large_ns;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            small_ns.push_back(batch_ns(small, request, 500));
            large_ns.push_back(batch_ns(large, request, 500));
        }
    }
    const double s = median(small_ns), l = median(large_ns);
    state.counters["us_100k"] = s / 1000;
    state.counters["us_1m"] = l / 1000;
    state.counters["ratio"] = s > 0 ? l / s : 0;
    std::printf("GET /api/v1/graph?limit=100: %.1f us at 100,000 edges, %.1f us at 1,000,000 (medians of %d "
                "rounds of 500), 1M/100k %.2fx (goal <= 1.5x)\n",
                s / 1000, l / 1000, rounds, s > 0 ? l / s : 0);
    std::fflush(stdout);
}
BENCHMARK(BM_GraphPageGrowth)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The snapshot sealed with the log's key, as the daemon seals its own (start-up
// trusts no other). The key lives under HOME, so HOME is the home for this.
int prepare_home(const std::filesystem::path& home, std::size_t edges) {
    namespace fs = std::filesystem;
    const fs::path dir = home / ".velmor";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    ::setenv("HOME", home.c_str(), 1);
    velmor::Logger::set_min_level(velmor::LogLevel::ERROR);
    velmor::wal::Wal log((dir / "velmor.wal").string(), 100);
    TemporalGraph graph(3600, 0.0f);
    fill(graph, edges);
    const std::string path = (dir / "velmor.snapshot").string();
    if (!velmor::wal::write_sealed_snapshot(graph, log, path).written) {
        std::fprintf(stderr, "snapshot of the prepared graph failed\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--prepare-home") {
        return prepare_home(argv[2], argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : kSmall);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
