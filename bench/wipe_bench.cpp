// The complete data wipe against the least it could cost: a wipe of a 50 MB log
// with a 50 MB ".1", a 100,000-edge snapshot and graph and 1,000 warm segments,
// beside `rm -rf` of the same files plus clear_all of an equal graph. Each
// iteration builds both sets afresh (untimed) and times the two in turn.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "daemon/data_wipe.h"
#include "graph/temporal_graph.h"
#include "logging/logging.h"
#include "storage/storage_engine.h"
#include "wal/wal.h"

// Declared for posix_spawnp, so the spawned rm gets this process's environment, including the HOME
// set in the benchmark.
extern char** environ;

namespace {

using velmor::CausalEdge;
using velmor::EdgeType;
using velmor::TemporalGraph;
namespace fs = std::filesystem;

// A fixed start time, so every fill_graph call builds the same edges with the same timestamps.
constexpr std::uint64_t kT0 = 1'700'000'000'000'000'000ULL;
constexpr std::uint64_t kEdges = 100'000;
// 50 << 20 is 52,428,800 bytes; write_bytes writes whole 1 MiB blocks, so this comes to exactly 50
// of them.
constexpr std::size_t kLogBytes = 50u << 20;
constexpr int kSegments = 1000;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Builds the same 100,000 edges among 2,000 entities each time it is called, so the wiped graph
// and the equal graph hold the same amount.
void fill_graph(TemporalGraph& g) {
    std::unique_lock lk(g.mutex);
    std::vector<std::uint64_t> ids;
    for (std::uint32_t p = 1; p <= 2000; ++p) ids.push_back(g.get_or_create_entity(p, "proc", kT0).id);
    for (std::uint64_t i = 0; i < kEdges; ++i) {
        CausalEdge e;
        e.type = static_cast<EdgeType>(i % 4);
        e.src_id = ids[i % ids.size()];
        e.dst_id = ids[(i * 7 + 1) % ids.size()];
        if (e.src_id == e.dst_id) e.dst_id = ids[(i + 1) % ids.size()];
        e.start_ts = kT0 + i;
        e.metadata = i;
        g.add_edge(e);
    }
}

// Writes 1 MiB blocks until at least n bytes are written, so n is rounded up to a whole block; n =
// 0 only creates or truncates the file, unless append is set.
void write_bytes(const std::string& path, std::size_t n, bool append = false) {
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    const std::string block(1 << 20, 'x');
    for (std::size_t done = 0; done < n; done += block.size()) out.write(block.data(), block.size());
}

// The files of one data folder: log and ".1", snapshot, warm segments.
void plant(const fs::path& data, const std::string& snapshot_copy, bool append_to_log) {
    // The warm folder must exist first: the segment streams below do not create directories.
    fs::create_directories(data / "warm");
    // For the wipe's folder the log is appended to rather than truncated, keeping what the
    // already-open Wal wrote at its head.
    write_bytes((data / "velmor.wal").string(), kLogBytes, append_to_log);
    write_bytes((data / "velmor.wal.1").string(), kLogBytes);
    // The snapshot is built once outside the loop; copying it here keeps its cost out of the timed
    // part.
    fs::copy_file(snapshot_copy, data / "velmor.snapshot", fs::copy_options::overwrite_existing);
    const std::string segment(4096, 's');
    // 1,000 segments of 4,096 bytes, about 4 MB in many small files.
    for (int i = 0; i < kSegments; ++i) std::ofstream(data / "warm" / (std::to_string(i) + ".seg")) << segment;
}

// Runs rm as a child found on PATH and waits for it, so the baseline includes starting a process;
// if the spawn fails it returns at once and the files stay.
void rm_rf(const std::vector<std::string>& paths) {
    std::vector<std::string> args = {"rm", "-rf"};
    args.insert(args.end(), paths.begin(), paths.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "rm", nullptr, nullptr, argv.data(), environ) != 0) return;
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Setup runs with timing paused; only the wipe and its baseline are timed, and each also gets its
// own steady_clock sample for the medians.
void BM_WipeBesideRmRfAndClear(benchmark::State& state) {
    // The process id in the name keeps two runs at once from sharing a folder.
    const fs::path root = fs::temp_directory_path() / ("velmor_wipe_bench_" + std::to_string(::getpid()));
    fs::create_directories(root);
    const fs::path home = root / "home";
    const fs::path plain = root / "plain";
    // HOME and the key path are set before any object that resolves paths is made; the key file
    // lies under root, so it is removed with root at the end.
    velmor::Logger::set_min_level(velmor::LogLevel::WARN);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VELMOR_HMAC_KEY", (root / "hmac.key").c_str(), 1);
    const fs::path data = home / ".velmor";
    fs::create_directories(data);

    const std::string snapshot_copy = (root / "graph.snapshot").string();
    {
        TemporalGraph g(3600, 0.0f);
        fill_graph(g);
        g.snapshot(snapshot_copy);
    }

    std::vector<double> wipe_s, baseline_s;
    for (auto _ : state) {
        state.PauseTiming();
        TemporalGraph graph(3600, 0.0f);
        TemporalGraph equal(3600, 0.0f);
        fill_graph(graph);
        fill_graph(equal);
        // The log is open, as in the daemon, on the file the wipe removes.
        auto wal = std::make_unique<velmor::wal::Wal>((data / "velmor.wal").string(), 1000);
        plant(data, snapshot_copy, true);
        plant(plain, snapshot_copy, false);
        velmor::storage::StorageEngine storage((data / "warm").string());
        // Only the graph, the log and the warm storage are given; every other store is null.
        velmor::daemon::DataWipe wipe({}, velmor::daemon::DataWipe::Stores{
                                              nullptr, nullptr, &graph, wal.get(), &storage, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr, {}});
        state.ResumeTiming();

        auto start = std::chrono::steady_clock::now();
        const auto outcome = wipe.run();
        wipe_s.push_back(seconds_since(start));
        benchmark::DoNotOptimize(outcome);

        start = std::chrono::steady_clock::now();
        // The same four paths that plant created in the plain folder.
        rm_rf({(plain / "velmor.wal").string(), (plain / "velmor.wal.1").string(),
               (plain / "velmor.snapshot").string(), (plain / "warm").string()});
        // Clearing an equal graph stands in for the graph part of the wipe, so both sides do the
        // same work on memory.
        equal.clear_all();
        baseline_s.push_back(seconds_since(start));

        state.PauseTiming();
        // Checked with timing paused; a failed wipe ends the run with an error rather than a
        // misleading time.
        if (!outcome.complete()) state.SkipWithError("wipe incomplete");
        // The log is closed before the next iteration opens a new Wal on the same file.
        wal.reset();
        state.ResumeTiming();
    }
    // With 7 iterations this picks index 3, the fourth fastest of the seven.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double w = median(wipe_s), b = median(baseline_s);
    state.counters["wipe_ms"] = w * 1e3;
    state.counters["rm_rf_clear_ms"] = b * 1e3;
    // Wipe time over baseline time; 0 when the baseline measured nothing, which avoids dividing by
    // zero.
    state.counters["ratio"] = b > 0 ? w / b : 0;
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing at the end of the benchmark.
    fs::remove_all(root, ec);
}
// A fixed 7 iterations, since each one rebuilds about 100 MB of files and two graphs.
BENCHMARK(BM_WipeBesideRmRfAndClear)->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
