// FEEDBACK end to end in one process (parse, query engine, learning engine,
// learning file replaced on disk) beside the bare atomic write of the same
// eight lines: the learning engine should add little beyond the write's fsyncs.
// The paired run alternates the two so that load on a shared machine falls on
// both alike; its counters are medians in microseconds and their ratio.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "logging/logging.h"
#include "query/query_engine.h"
#include "query/vql_parser.h"
#include "reasoning/learning_engine.h"
#include "reasoning/learning_file.h"
#include "util/atomic_write.h"

namespace {

using namespace velmor;
using SteadyClock = std::chrono::steady_clock;

class BenchDir {
public:
    BenchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmor_feedback_bench_XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~BenchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

struct FeedbackWorld {
    // An empty learning path: the same query without the file, to show what
    // the parse, the engine and the learning step cost on their own.
    explicit FeedbackWorld(bool with_file = true) : learning(bus, with_file ? dir.path + "/learning.json" : "") {
        Logger::set_min_level(LogLevel::ERROR);
        {
            std::unique_lock<GraphMutex> lock(graph.mutex);
            graph.get_or_create_entity(4242, "dropbox", graph.clock().now_ns());
            for (std::uint32_t i = 0; i < 200; ++i) graph.get_or_create_entity(5000 + i, "proc_" + std::to_string(i));
        }
        learning.start();
        engine.learning_engine = &learning;
    }

    BenchDir dir;
    TemporalGraph graph{3600, 0.0f};
    event_bus::EventBus bus;
    learning::LearningEngine learning;
    query::QueryEngine engine{graph};
    std::string plain_path = dir.path + "/plain.json";
    std::string eight_lines = learning::format_learning_file(learning::ScorerWeights{}, 1);

    ~FeedbackWorld() { learning.stop(); }

    void feedback() {
        const query::QueryResult r =
            engine.execute(query::VqlParser::parse("FEEDBACK correct FOR dropbox"), query::QueryPriority::INTERACTIVE);
        if (r.feedback_ack != "feedback recorded") throw std::runtime_error("FEEDBACK not recorded: " + r.message);
    }
    void write() {
        if (!util::atomic_write_json(plain_path, eight_lines)) throw std::runtime_error("write failed");
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double us_since(SteadyClock::time_point t0) {
    return std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count();
}

void BM_FeedbackQuery(benchmark::State& state) {
    FeedbackWorld world;
    for (auto _ : state) world.feedback();
}
BENCHMARK(BM_FeedbackQuery)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

void BM_FeedbackQueryWithoutFile(benchmark::State& state) {
    FeedbackWorld world(false);
    for (auto _ : state) world.feedback();
}
BENCHMARK(BM_FeedbackQueryWithoutFile)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AtomicWriteEightLines(benchmark::State& state) {
    FeedbackWorld world;
    for (auto _ : state) world.write();
}
BENCHMARK(BM_AtomicWriteEightLines)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

void BM_FeedbackBesideAtomicWrite(benchmark::State& state) {
    FeedbackWorld world;
    std::vector<double> feedback_us;
    std::vector<double> write_us;
    for (auto _ : state) {
        auto t0 = SteadyClock::now();
        world.feedback();
        feedback_us.push_back(us_since(t0));
        t0 = SteadyClock::now();
        world.write();
        write_us.push_back(us_since(t0));
    }
    const double f = median(feedback_us);
    const double w = median(write_us);
    state.counters["feedback_median_us"] = f;
    state.counters["write_median_us"] = w;
    state.counters["ratio"] = w > 0 ? f / w : 0;
}
BENCHMARK(BM_FeedbackBesideAtomicWrite)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
