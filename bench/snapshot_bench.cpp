// Snapshot write and load of a graph with 1,000,000 edges: seconds for each and
// the file size. The write is also tried against the real time budget, and
// timed with its seal (HMAC of the whole file, written before it) beside without.
// The edges carry what the live collector gives them (grade, backend, now and
// then an unclaimed flag or a claim id). Also: the peak memory of a process
// that is handed a sparse file of nearly 2 GiB in the snapshot's place.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "graph/temporal_graph.h"
#include "wal/snapshot_seal.h"

namespace {

using velmor::CausalEdge;
using velmor::EdgeType;
using velmor::TemporalGraph;

// Monotonic time that never moves, so the budget never rejects the timed write.
class FrozenClock final : public velmor::util::Clock {
public:
    std::uint64_t now_ns() const override { return velmor::util::SystemClock::instance().now_ns(); }
    std::uint64_t monotonic_ns() const override { return 1; }
};

// Real monotonic time that also remembers the span between the first two
// readings of a snapshot: the serialisation the budget applies to.
class RecordingClock final : public velmor::util::Clock {
public:
    std::uint64_t now_ns() const override { return velmor::util::SystemClock::instance().now_ns(); }
    std::uint64_t monotonic_ns() const override {
        const std::uint64_t t = velmor::util::SystemClock::instance().monotonic_ns();
        if (readings_++ == 0) first_ = t; else if (readings_ == 2) span_ = t - first_;
        return t;
    }
    std::uint64_t span() const { return span_; }
    void reset() { readings_ = 0; }

private:
    mutable int readings_ = 0;
    mutable std::uint64_t first_ = 0, span_ = 0;
};

void fill(TemporalGraph& g, std::size_t edges) {
    std::unique_lock lk(g.mutex);
    std::uint64_t t = 1'700'000'000'000'000'000ULL;
    const std::uint32_t pids = 50'000;
    for (std::size_t i = 0; i < edges; ++i) {
        t += 1000;
        const std::uint32_t src = 1 + static_cast<std::uint32_t>(i % pids);
        const std::uint32_t dst = 1 + static_cast<std::uint32_t>((i * 7 + 3) % pids);
        if (src == dst) continue;
        const std::uint64_t sid = g.get_or_create_entity(src, "proc_" + std::to_string(src % 500), t).id;
        const std::uint64_t did = g.get_or_create_entity(dst, "proc_" + std::to_string(dst % 500), t).id;
        CausalEdge e;
        e.type = static_cast<EdgeType>(i % 4);
        e.src_id = sid;
        e.dst_id = did;
        e.start_ts = t;
        e.end_ts = e.type == EdgeType::SPAWNS ? t : 0;
        e.metadata = i % 16;
        // As the backends grade them: the process watcher, the pipe sampler,
        // the extension, the inference engine (no backend).
        static const char* const backends[] = {"darwin", "darwin-fd", "darwin-esf", ""};
        static const std::uint8_t grades[] = {3, 2, 4, 1};
        e.evidence_grade = static_cast<velmor::EvidenceGrade>(grades[i % 4]);
        e.source_backend = backends[i % 4];
        e.unclaimed = i % 5 == 0;
        if (i % 50 == 0) e.attributed_claim_id = "claim-" + std::to_string(i);
        g.add_edge(e);
        if (i % 3 == 0 && e.end_ts == 0) g.close_edge_by_entities(sid, did, e.type, e.metadata, t + 500);
    }
}

void BM_Snapshot1M(benchmark::State& state) {
    const std::string path = (std::filesystem::temp_directory_path() / "velmor_bench.snapshot").string();
    FrozenClock frozen;
    double write_s = 0, load_s = 0, serialise_s = 0, plain_s = 0, sealed_s = 0;
    std::uintmax_t size = 0;
    bool within_budget = false;
    std::size_t edges = 0;
    for (auto _ : state) {
        TemporalGraph g(3600, 0.01f, frozen);
        fill(g, 1'000'000);
        edges = g.edges.size();
        auto t0 = std::chrono::steady_clock::now();
        if (!g.snapshot(path)) state.SkipWithError("snapshot failed");
        auto t1 = std::chrono::steady_clock::now();
        write_s = std::chrono::duration<double>(t1 - t0).count();
        size = std::filesystem::file_size(path);

        // Sealed and plain writes alternated, so the machine's load falls on both alike.
        velmor::wal::Key key{};
        key.fill(7);
        auto seal = [&](const std::string& file) { return velmor::wal::write_snapshot_seal(path, key, file); };
        auto none = [] { return std::uint64_t{0}; };
        std::vector<double> plain, sealed;
        for (int round = 0; round < 5; ++round) {
            auto a = std::chrono::steady_clock::now();
            if (!g.snapshot(path, none, TemporalGraph::kNoSnapshotBudget)) state.SkipWithError("snapshot failed");
            auto b = std::chrono::steady_clock::now();
            if (!g.snapshot(path, none, TemporalGraph::kNoSnapshotBudget, seal)) state.SkipWithError("sealed snapshot failed");
            auto c = std::chrono::steady_clock::now();
            plain.push_back(std::chrono::duration<double>(b - a).count());
            sealed.push_back(std::chrono::duration<double>(c - b).count());
        }
        std::sort(plain.begin(), plain.end());
        std::sort(sealed.begin(), sealed.end());
        plain_s = plain[2];
        sealed_s = sealed[2];
        std::filesystem::remove(velmor::wal::snapshot_seal_path(path));

        TemporalGraph loaded(3600, 0.01f);
        t0 = std::chrono::steady_clock::now();
        if (!loaded.load_snapshot(path)) state.SkipWithError("load failed");
        t1 = std::chrono::steady_clock::now();
        load_s = std::chrono::duration<double>(t1 - t0).count();

        RecordingClock recording;
        TemporalGraph real(3600, 0.01f, recording);
        real.load_snapshot(path);
        real.snapshot(path);  // as the daemon's periodic snapshots do, the first one sizes the buffer
        recording.reset();
        within_budget = real.snapshot(path);
        serialise_s = static_cast<double>(recording.span()) / 1e9;
    }
    std::filesystem::remove(path);
    state.counters["write_s"] = write_s;
    state.counters["load_s"] = load_s;
    state.counters["file_bytes"] = static_cast<double>(size);
    state.counters["serialise_s"] = serialise_s;
    state.counters["within_budget"] = within_budget ? 1 : 0;
    state.counters["median_plain_s"] = plain_s;
    state.counters["median_sealed_s"] = sealed_s;
    std::printf("snapshot write, median of 5 alternated: plain %.3f s, sealed %.3f s (%.3fx)\n", plain_s, sealed_s,
                plain_s > 0 ? sealed_s / plain_s : 0.0);
    std::printf("snapshot of %zu edges: write %.3f s (serialising under the lock %.3f s), load %.3f s, file %ju bytes, "
                "within 251 ms budget: %s\n",
                edges, write_s, serialise_s, load_s, size, within_budget ? "yes" : "no");
}

BENCHMARK(BM_Snapshot1M)->Iterations(1)->Unit(benchmark::kMillisecond);

// A sparse file of 2 GiB less 4 KiB where the snapshot goes, loaded in a child
// process whose peak resident memory (getrusage) is reported: the header alone
// (zeros), or a snapshot header over zeros whose body checksum must be read.
void BM_HostileSparseSnapshot(benchmark::State& state) {
    const std::string path = (std::filesystem::temp_directory_path() / "velmor_bench_hostile.snapshot").string();
    const bool header = state.range(0) == 1;
    long peak_kib = -1;
    double seconds = 0;
    for (auto _ : state) {
        {
            std::FILE* f = std::fopen(path.c_str(), "wb");
            if (header) {
                unsigned char h[56] = {0x53, 0x47, 0x52, 0x56, 2};
                h[32] = 0x78;  // a body checksum the zeros do not have
                std::fwrite(h, 1, sizeof h, f);
            }
            std::fclose(f);
            std::filesystem::resize_file(path, (2ULL << 30) - 4096);
        }
        int report[2];
        if (::pipe(report) != 0) state.SkipWithError("pipe");
        const auto t0 = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            TemporalGraph g(3600, 0.01f);
            const bool loaded = g.load_snapshot(path);
            rusage usage{};
            ::getrusage(RUSAGE_SELF, &usage);
            const long out[2] = {usage.ru_maxrss, loaded ? 1 : 0};
            (void)!::write(report[1], out, sizeof out);
            ::_exit(0);
        }
        ::close(report[1]);
        long in[2] = {-1, 0};
        (void)!::read(report[0], in, sizeof in);
        ::close(report[0]);
        ::waitpid(child, nullptr, 0);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        peak_kib = in[0];
        if (in[1] != 0) state.SkipWithError("the hostile file was loaded");
    }
    std::filesystem::remove(path);
    state.counters["peak_rss_mib"] = static_cast<double>(peak_kib) / 1024.0;
    state.counters["refused_in_s"] = seconds;
    std::printf("hostile sparse snapshot (%s): refused in %.3f s, peak RSS of the loading process %.1f MiB\n",
                header ? "snapshot header, then zeros" : "zeros", seconds, static_cast<double>(peak_kib) / 1024.0);
}

BENCHMARK(BM_HostileSparseSnapshot)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
