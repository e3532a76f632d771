// What keeping claims across restarts costs at start-up: reading the claim
// frames of every generation back, beside the graph replay of the same log;
// and a log reset that copies 10,000 listed claims, beside one with none.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "claims/agent_corroborator.h"
#include "claims/agent_ingestion_service.h"
#include "claims/logged_claims.h"
#include "graph/temporal_graph.h"
#include "wal/key_providers.h"
#include "wal/wal.h"

namespace {

namespace fs = std::filesystem;
using namespace velmor;

// The prepared log holds 200 groups of 1000 edges, each followed by at most 50 claims, so at most
// 10,000 claims reach it; if kClaims were larger, BM_ClaimFramesReadBack would count fewer and
// fail.
constexpr std::uint64_t kEdges = 200'000;
// Tied to the service's limit, so the reset and restore figures use the largest listed claim set.
constexpr std::size_t kClaims = AgentIngestionService::kMaxListedClaims;

// A per-process folder, created once by the static initialiser; /dev/shm is preferred when
// writable, so the figures measure parsing more than disk.
fs::path scratch_dir() {
    static fs::path dir = [] {
        fs::path base = fs::exists("/dev/shm") && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                  : fs::temp_directory_path();
        fs::path d = base / ("velmor_claims_bench_" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// Every log opened here uses the same key file, so a log written by one open can be replayed and
// read back by later ones.
std::unique_ptr<wal::Wal> open_log(const std::string& path) {
    wal::WalOptions o;
    o.key_provider = std::make_unique<wal::FileKeyProvider>((scratch_dir() / "hmac.key").string());
    return std::make_unique<wal::Wal>(path, 100, std::move(o));
}

// Ids and paths differ by i, so the service sees kClaims distinct claims, and reported_at_ns rises
// by one per claim.
AgentClaim claim(std::size_t i) {
    AgentClaim c;
    c.claim_id = "claim-" + std::to_string(i);
    c.agent_id = "agent";
    c.agent_session_id = "session";
    c.claim_type = ClaimType::FILE_WRITE;
    c.claimed_action.path = "/home/user/project/src/file" + std::to_string(i) + ".cc";
    c.reported_at_ns = 1'700'000'000'000'000'000ULL + i;
    return c;
}

// A log as a busy daemon leaves it: edges, with a claim every 20 of them.
const std::string& prepared_log() {
    // Built on first use only and shared by the readback benchmarks, so its cost stays out of
    // their timing.
    static const std::string path = [] {
        const std::string p = (scratch_dir() / "prepared.wal").string();
        auto log = open_log(p);
        std::size_t claims = 0;
        for (std::uint64_t i = 0; i < kEdges; i += 1000) {
            log->begin_group();
            for (std::uint64_t j = i; j < i + 1000; ++j) {
                CausalEdge e;
                e.type = EdgeType::SPAWNS;
                // Sources cycle over 64 ids and destinations over 97, so relations repeat; for
                // example, j = 65 gives source (1001 << 32) | 1.
                e.src_id = (1000 + j % 64) << 32 | 1;
                e.dst_id = (2000 + j % 97) << 32 | 1;
                e.start_ts = 1'700'000'000'000'000'000ULL + j;
                e.metadata = j;
                log->log_add_edge(e, "parent-process", "child-process");
            }
            log->commit_group();
            log->set_flush_mode(false);  // claims queued and synced in one write
            // The cap stops the claims once kClaims have been written, even though groups
            // continue.
            for (std::uint64_t j = 0; j < 50 && claims < kClaims; ++j) log->log_agent_claim(claim(claims++));
            log->set_flush_mode(true);
        }
        return p;
    }();
    return path;
}

// Only counts calls, so the readback figure excludes any service work.
struct CountingSink : wal::ClaimSink {
    std::size_t count = 0;
    void restore_claim(const AgentClaim&) override { ++count; }
};

void BM_GraphReplay(benchmark::State& state) {
    const std::string& path = prepared_log();
    for (auto _ : state) {
        TemporalGraph graph(3600, 0.01f);
        auto log = open_log(path);
        // Opening the log is inside the loop, so each iteration also pays for the open, as
        // BM_ClaimFramesReadBack's restore_logged_claims call does.
        benchmark::DoNotOptimize(log->replay(graph, nullptr, {}, 1));
    }
    // Bytes are counted as the whole file for both benchmarks, so their throughputs compare
    // directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK(BM_GraphReplay)->Unit(benchmark::kMillisecond);

void BM_ClaimFramesReadBack(benchmark::State& state) {
    const std::string& path = prepared_log();
    for (auto _ : state) {
        CountingSink sink;
        benchmark::DoNotOptimize(restore_logged_claims(path, sink));
        if (sink.count != kClaims) state.SkipWithError("claims missing");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK(BM_ClaimFramesReadBack)->Unit(benchmark::kMillisecond);

// Into the real service, each claim coming twice (a generation and the copy
// beside it), so the de-duplication is in the figure.
void BM_ClaimsRestoredTwiceIntoTheService(benchmark::State& state) {
    auto log = open_log((scratch_dir() / "service.wal").string());
    TemporalGraph graph(3600, 0.01f);
    AgentCorroborator corroborator(1500);
    std::vector<AgentClaim> claims;
    for (std::size_t i = 0; i < kClaims; ++i) claims.push_back(claim(i));
    for (auto _ : state) {
        // A new service for each iteration, so the first pass inserts and the second meets only
        // duplicates.
        AgentIngestionService service(*log, graph, corroborator, (scratch_dir() / "claims").string(), 1500, true, {});
        for (int pass = 0; pass < 2; ++pass)
            for (const AgentClaim& c : claims) service.restore_claim(c);
        // Querying makes the restored claims observable, so the restore work cannot be dropped.
        benchmark::DoNotOptimize(service.query_claims("", 0, "").size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kClaims));
}
BENCHMARK(BM_ClaimsRestoredTwiceIntoTheService)->Unit(benchmark::kMillisecond);

// A reset with the claim list given (argument: how many are listed).
void BM_ResetCopyingListedClaims(benchmark::State& state) {
    const auto listed = static_cast<std::size_t>(state.range(0));
    std::vector<AgentClaim> claims;
    for (std::size_t i = 0; i < listed; ++i) claims.push_back(claim(i));
    const std::string path = (scratch_dir() / ("reset" + std::to_string(listed) + ".wal")).string();
    auto log = open_log(path);
    // The lambda returns the vector by value, so each reset also pays for copying the list.
    log->set_claim_source([&claims] { return claims; });
    for (auto _ : state) log->start_fresh_after_snapshot();
}
// Argument 0 gives the reset's own cost; kClaims adds the full claim copy.
BENCHMARK(BM_ResetCopyingListedClaims)->Arg(0)->Arg(static_cast<std::int64_t>(kClaims))->Unit(benchmark::kMillisecond);

// Removes the scratch folder at program exit; failures land in the error_code instead of throwing.
struct Cleanup {
    ~Cleanup() {
        std::error_code ec;
        fs::remove_all(scratch_dir(), ec);
    }
} cleanup;

}  // namespace

BENCHMARK_MAIN();
