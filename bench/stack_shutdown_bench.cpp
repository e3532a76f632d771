// Seconds from SIGTERM to the exit of the real daemon started from a
// 1,000,000-edge snapshot, with the analysis stack on (the signal arrives
// while the orchestrator's first cycle takes in that graph) beside the same
// with the stack off. Goal: on at most 1.25x off.
// VELMOR_BENCH_EDGES (default 1000000) sets the graph's size, VELMOR_BENCH_RUNS
// (default 3) the runs of each side, VELMOR_BENCH_DIR where the homes go. Not
// run in CI.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "graph/temporal_graph.h"
#include "wal/sealed_snapshot.h"
#include "wal/wal.h"

namespace {

using namespace velmor::bench;

std::uint64_t wall_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Edges of the last hour among 5,000 named processes, a third of them closed,
// so the daemon's pruner keeps them all.
void fill_graph(velmor::TemporalGraph& graph, std::size_t edges) {
    const std::uint64_t now = wall_ns();
    std::lock_guard lock(graph.get_mutex());
    for (std::uint32_t pid = 1; pid <= 5000; ++pid) {
        graph.get_or_create_entity(pid, "proc_" + std::to_string(pid % 700), now - 3'600'000'000'000ULL);
    }
    std::vector<std::uint64_t> ids;
    for (const auto& [id, entity] : graph.entities) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 0; i < edges; ++i) {
        velmor::CausalEdge e;
        e.type = static_cast<velmor::EdgeType>(i % 4);
        e.src_id = ids[i % ids.size()];
        e.dst_id = ids[(i * 7 + 1) % ids.size()];
        e.start_ts = now - 3'000'000'000'000ULL + i * 1000;
        e.end_ts = i % 3 == 0 ? e.start_ts + 1000 : 0;
        e.metadata = i + 1;
        e.confidence = 0.5f + static_cast<float>(i % 50) / 100.0f;
        graph.add_edge(e);
    }
}

// A home whose snapshot holds the graph, sealed with the log's key as the
// daemon seals its own (start-up trusts no other). The key lives under HOME,
// so this process's HOME is the prepared home while the log makes it.
bool prepare_home(const fs::path& home, std::size_t edges) {
    const fs::path velmor_dir = home / ".velmor";
    fs::create_directories(velmor_dir);
    fs::permissions(velmor_dir, fs::perms::owner_all);
    ::setenv("HOME", home.c_str(), 1);
    velmor::wal::Wal log((velmor_dir / "velmor.wal").string(), 100);
    velmor::TemporalGraph graph(3600, 0.0f);
    fill_graph(graph, edges);
    const std::string snapshot_path = (velmor_dir / "velmor.snapshot").string();
    // The snapshot takes the graph's lock itself.
    return velmor::wal::write_sealed_snapshot(graph, log, snapshot_path).written;
}

// Seconds from SIGTERM to exit, or -1 when the daemon did not start or end well.
double shutdown_seconds(const fs::path& prepared, bool stack_on) {
    const fs::path home = make_bench_dir(std::string("velmord_stack_stop_") + (stack_on ? "on" : "off"));
    fs::copy(prepared, home, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::ofstream(home / "velmor.conf") << "intelligence_enabled=" << (stack_on ? "true" : "false")
                                        << "\nweb_port=" << free_loopback_port() << "\n";
    DaemonProcess daemon(home, {"-s"});
    double seconds = -1;
    if (daemon.seconds_until("All services started.", std::chrono::seconds(300)) >= 0) {
        // The first cycle begins once the store's load has returned, just
        // before the services start; a second in, it is deep in the graph.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto asked = std::chrono::steady_clock::now();
        const int status = daemon.stop(std::chrono::seconds(120));
        if (status == 0) seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    }
    if (seconds < 0) std::fputs(daemon.output().c_str(), stderr);
    fs::remove_all(home);
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_StackShutdown(benchmark::State& state) {
    const auto edges = static_cast<std::size_t>(env_int("VELMOR_BENCH_EDGES", 1'000'000));
    const int runs = env_int("VELMOR_BENCH_RUNS", 3);
    const fs::path dir = make_bench_dir("velmord_stack_stop_prepared");
    if (!prepare_home(dir, edges)) {
        state.SkipWithError("snapshot not written");
        return;
    }
    std::vector<double> on, off;
    for (auto _ : state) {
        for (int r = 0; r < runs; ++r) {
            on.push_back(shutdown_seconds(dir, true));
            off.push_back(shutdown_seconds(dir, false));
        }
    }
    fs::remove_all(dir);
    const double m_on = median(on), m_off = median(off);
    state.counters["on_s"] = m_on;
    state.counters["off_s"] = m_off;
    state.counters["ratio"] = m_off > 0 ? m_on / m_off : 0;
    std::printf("SIGTERM to exit from a %zu-edge snapshot: stack on %.3f s, off %.3f s (medians of %d), on/off "
                "%.2fx (goal <= 1.25x)\n",
                edges, m_on, m_off, runs, m_off > 0 ? m_on / m_off : 0);
    std::fflush(stdout);
}

BENCHMARK(BM_StackShutdown)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
