// Write-ahead log throughput: appending 100-byte data frames without syncing,
// beside the cost of SHA-256 plus CRC-32 of the same bytes; synced frames one
// by one beside group commit; and `verify` over a 50 MB log, beside
// `sha256sum` of the same file run as a child process.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "wal/key_providers.h"
#include "wal/verify.h"
#include "wal/wal.h"
#include "wal/wal_format.h"

namespace {

namespace fs = std::filesystem;
using namespace velmor;
using namespace velmor::wal;

// Scratch folder on tmpfs when there is one: "without syncing" means the cost
// measured is the writer's, not the disk's.
fs::path scratch_dir() {
    static fs::path dir = [] {
        fs::path base = fs::exists("/dev/shm") && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                  : fs::temp_directory_path();
        fs::path d = base / ("velmor_wal_bench_" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

std::unique_ptr<Wal> make_wal(const std::string& path, std::uint32_t interval) {
    WalOptions o;
    o.key_provider = std::make_unique<FileKeyProvider>((scratch_dir() / "hmac.key").string());
    return std::make_unique<Wal>(path, interval, std::move(o));
}

// An edge whose "ADD" record is exactly 100 bytes.
CausalEdge edge_for(std::uint64_t i, std::string& src, std::string& dst) {
    CausalEdge e;
    e.type = EdgeType::BLOCKS;
    e.src_id = (1234ULL << 32) | 0x9abcdef0ULL;
    e.dst_id = (5678ULL << 32) | 0x12345678ULL;
    e.start_ts = 1'700'000'000'000'000'000ULL + i;
    e.metadata = 140'000'000'000ULL + (i % 1000);
    AddRecord r{0, e.src_id, "", e.dst_id, "", e.start_ts, e.metadata};
    std::size_t base = encode_add_record(r).size();
    std::size_t names = 100 - base;
    src = std::string(names / 2, 's');
    dst = std::string(names - names / 2, 'd');
    return e;
}

// Argument: the checkpoint interval. 0 writes no checkpoint; 100 (the default)
// is the sealing rule: a checkpoint after every 100 data frames, and the
// minute's check at every frame.
void BM_AppendDataFrame100(benchmark::State& state) {
    const std::string path = (scratch_dir() / "append.wal").string();
    fs::remove(path);
    fs::remove(path + ".1");
    auto wal = make_wal(path, static_cast<std::uint32_t>(state.range(0)));
    wal->note_snapshot_covers(UINT64_MAX);  // no graph to lose here: every rotation may replace ".1"
    wal->set_flush_mode(false);  // deferred: frames are built in full, the batch written without a sync each
    std::string src, dst;
    CausalEdge e = edge_for(0, src, dst);
    for (auto _ : state) {
        ++e.start_ts;
        wal->log_add_edge(e, src, dst);
    }
    wal->flush_deferred();
    state.SetItemsProcessed(state.iterations());
    wal.reset();
    fs::remove(path);
    fs::remove(path + ".1");
}
BENCHMARK(BM_AppendDataFrame100)->Arg(0)->Arg(100);

// The floor of a frame's cost: SHA-256 and CRC-32 of the same 160 bytes of
// header and payload.
void BM_Sha256PlusCrc32Of160(benchmark::State& state) {
    std::uint8_t frame[160];
    for (int i = 0; i < 160; ++i) frame[i] = static_cast<std::uint8_t>(i * 31);
    for (auto _ : state) {
        ++frame[100];
        Hash h = sha256_pair(frame, 160, nullptr, 0);
        std::uint32_t c = crc32(frame, 160);
        benchmark::DoNotOptimize(h);
        benchmark::DoNotOptimize(c);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sha256PlusCrc32Of160);

// What the format itself makes every frame compute: SHA-256 of header and
// payload, the payload's CRC-32 (stored in the header) and the frame CRC-32 over
// header and payload. Shown beside the bound above, not in place of it.
void BM_FrameHashingOf160(benchmark::State& state) {
    std::uint8_t frame[160];
    for (int i = 0; i < 160; ++i) frame[i] = static_cast<std::uint8_t>(i * 31);
    for (auto _ : state) {
        ++frame[100];
        std::uint32_t payload_crc = crc32(frame + kFrameHeaderSize, 160 - kFrameHeaderSize);
        std::memcpy(frame + 20, &payload_crc, 4);
        Hash h = sha256_pair(frame, 160, nullptr, 0);
        std::uint32_t c = crc32(frame, 160);
        benchmark::DoNotOptimize(h);
        benchmark::DoNotOptimize(c);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameHashingOf160);

// Immediate mode on a disk-backed folder: every frame written and synced on
// its own, beside the same frames in groups of 256 with one sync per group.
fs::path disk_dir() {
    static fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("velmor_wal_bench_disk_" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

void BM_SyncedFrames(benchmark::State& state) {
    const std::size_t group = static_cast<std::size_t>(state.range(0));
    const std::string path = (disk_dir() / "synced.wal").string();
    fs::remove(path);
    auto wal = make_wal(path, 100);
    std::string src, dst;
    CausalEdge e = edge_for(0, src, dst);
    for (auto _ : state) {
        if (group > 1) wal->begin_group();
        for (std::size_t i = 0; i < group; ++i) {
            ++e.start_ts;
            wal->log_add_edge(e, src, dst);
        }
        if (group > 1 && !wal->commit_group()) state.SkipWithError("group not written");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * group));
    wal.reset();
    fs::remove(path);
}
BENCHMARK(BM_SyncedFrames)->Arg(1)->Arg(256)->UseRealTime();

struct ScratchCleanup {
    ~ScratchCleanup() {
        std::error_code ec;
        fs::remove_all(scratch_dir(), ec);
        fs::remove_all(disk_dir(), ec);
    }
};

const std::string& log_50mb() {
    static std::string path = [] {
        std::string p = (scratch_dir() / "verify.wal").string();
        auto wal = make_wal(p, 100);
        wal->set_flush_mode(false);
        std::string src, dst;
        for (std::uint64_t i = 0; fs::exists(p) && fs::file_size(p) < 50ULL * 1000 * 1000; ++i) {
            for (int k = 0; k < 5000; ++k, ++i) {
                CausalEdge e = edge_for(i, src, dst);
                wal->log_add_edge(e, src, dst);
                wal->log_close_edge(e.src_id, e.dst_id, e.type, e.metadata, e.start_ts + 10);
            }
            wal->flush_deferred();
        }
        return p;
    }();
    return path;
}

void BM_Verify50MB(benchmark::State& state) {
    const std::string& p = log_50mb();
    std::string key = (scratch_dir() / "hmac.key").string();
    setenv("VELMOR_HMAC_KEY", key.c_str(), 1);
    std::string a0 = "velmord", a1 = "verify", a2 = "--wal", a3 = p, a4 = "--config", a5 = "/nonexistent";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data()};
    std::FILE* saved = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        // The report goes to standard output; keep the benchmark's table readable.
        std::fflush(stdout);
        int keep = ::dup(1);
        ::dup2(::fileno(saved), 1);
        int rc = run_verify(6, argv);
        std::fflush(stdout);
        ::dup2(keep, 1);
        ::close(keep);
        if (rc != 0) state.SkipWithError("verify did not report the log intact");
    }
    std::fclose(saved);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(p)));
}
BENCHMARK(BM_Verify50MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Sha256sumChild50MB(benchmark::State& state) {
    const std::string& p = log_50mb();
    const std::string cmd = "sha256sum '" + p + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(p)));
}
BENCHMARK(BM_Sha256sumChild50MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    scratch_dir();
    disk_dir();
    static ScratchCleanup cleanup;  // built after the folder's path, so destroyed before it
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
