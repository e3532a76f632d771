// Recovery at start-up: a home whose snapshot holds 1,000,000 edges and whose
// log holds 100,000 frames after the position that snapshot notes, built with
// the library. velmord (no -s, collection paused by privacy mode "paused", web
// server on a free loopback port) is timed from the fork to "All services
// started"; in the same run, on copies of the same files, the three pieces of
// work recovery cannot avoid are timed alone: the snapshot load, the replay
// from the noted position on top of it, and the snapshot write of the result.
// Goal: the daemon within 1.25x of their sum.
// VELMOR_BENCH_DIR says where the homes go (some 300 MB). Not run in CI.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <vector>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "daemon_process.h"
#include "graph/temporal_graph.h"
#include "wal/sealed_snapshot.h"
#include "wal/wal.h"

namespace {

using namespace velmor::bench;
using velmor::CausalEdge;
using velmor::EdgeType;
using velmor::TemporalGraph;

constexpr std::size_t kSnapshotEdges = 1'000'000;
constexpr std::size_t kLogFrames = 100'000;
constexpr std::uint32_t kPids = 50'000;

// Monotonic time that never moves, so the snapshot of the prepared home is
// never refused by the serialisation budget.
class FrozenClock final : public velmor::util::Clock {
public:
    std::uint64_t now_ns() const override { return velmor::util::SystemClock::instance().now_ns(); }
    std::uint64_t monotonic_ns() const override { return 1; }
};

std::string name_of(std::uint32_t pid) { return "proc_" + std::to_string(pid % 500); }

CausalEdge edge_between(TemporalGraph& g, std::uint32_t src, std::uint32_t dst, std::size_t i, std::uint64_t t) {
    CausalEdge e;
    e.type = static_cast<EdgeType>(i % 4);
    e.src_id = g.get_or_create_entity(src, name_of(src), t).id;
    e.dst_id = g.get_or_create_entity(dst, name_of(dst), t).id;
    e.start_ts = t;
    e.end_ts = e.type == EdgeType::SPAWNS ? t : 0;
    e.metadata = i % 16;
    e.occurrence_count = 1;
    e.confidence = 1.0f;
    e.source_backend = "darwin";
    return e;
}

// The snapshot, then the frames after its position, as a running daemon's
// builder would have logged them: adds (new and repeated relations) and closes.
void prepare_home(const fs::path& velmor_dir) {
    fs::create_directories(velmor_dir);
    FrozenClock frozen;
    TemporalGraph g(3600, 0.01f, frozen);
    velmor::wal::Wal log((velmor_dir / "velmor.wal").string(), 100);
    std::uint64_t t = 1'700'000'000'000'000'000ULL;
    {
        std::unique_lock lk(g.mutex);
        for (std::size_t i = 0; i < kSnapshotEdges; ++i) {
            t += 1000;
            const std::uint32_t src = 1 + static_cast<std::uint32_t>(i % kPids);
            const std::uint32_t dst = 1 + static_cast<std::uint32_t>((i * 7 + 3) % kPids);
            if (src == dst) continue;
            CausalEdge e = edge_between(g, src, dst, i, t);
            g.add_edge(e);
            if (i % 3 == 0 && e.end_ts == 0) g.close_edge_by_entities(e.src_id, e.dst_id, e.type, e.metadata, t + 500);
        }
    }
    // Sealed as the daemon seals its own: start-up trusts no other.
    const std::string snapshot_path = (velmor_dir / "velmor.snapshot").string();
    if (!velmor::wal::write_sealed_snapshot(g, log, snapshot_path).written)
        throw std::runtime_error("snapshot of the prepared graph failed");

    std::size_t frames = 0;
    std::size_t i = kSnapshotEdges;
    while (frames < kLogFrames) {
        std::unique_lock lk(g.mutex);
        log.begin_group();
        for (int n = 0; n < 1000 && frames < kLogFrames; ++n, ++i) {
            t += 1000;
            const std::uint32_t src = 1 + static_cast<std::uint32_t>((i * 13) % (kPids + 5000));
            const std::uint32_t dst = 1 + static_cast<std::uint32_t>((i * 7 + 3) % (kPids + 5000));
            if (src == dst) continue;
            CausalEdge e = edge_between(g, src, dst, i, t);
            g.add_edge(e);
            log.log_add_edge(e, g.entities.at(e.src_id).name, g.entities.at(e.dst_id).name);
            ++frames;
            if (i % 4 == 1 && frames < kLogFrames) {
                g.close_edge_by_entities(e.src_id, e.dst_id, e.type, e.metadata, t + 500);
                log.log_close_edge(e.src_id, e.dst_id, e.type, e.metadata, t + 500);
                ++frames;
            }
        }
        lk.unlock();
        if (!log.commit_group()) throw std::runtime_error("log group failed");
    }
}

void copy_tree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Phases {
    double load_s = 0, replay_s = 0, write_s = 0;
    std::size_t edges = 0;
    unsigned long long applied = 0;
    int write_ok = 0;
};

// The three pieces of recovery on the files of `velmor_dir`, as the daemon
// calls them (its replay also fills the sequence-to-time map).
Phases time_phases(const fs::path& velmor_dir) {
    Phases p;
    TemporalGraph g(3600, 0.01f);
    g.restoring = true;
    std::uint64_t position = 0;
    auto t0 = std::chrono::steady_clock::now();
    if (!g.load_snapshot((velmor_dir / "velmor.snapshot").string(), &position))
        throw std::runtime_error("load failed");
    p.load_s = seconds_since(t0);

    velmor::wal::Wal log((velmor_dir / "velmor.wal").string(), 100);
    std::map<std::uint64_t, std::uint64_t> seq_time;
    t0 = std::chrono::steady_clock::now();
    auto result = log.replay(g, nullptr, [&](std::uint64_t seq, std::uint64_t ns) { seq_time[seq] = ns; }, position);
    p.replay_s = seconds_since(t0);
    p.applied = result.entries_applied;
    g.restoring = false;
    {
        std::shared_lock lk(g.mutex);
        p.edges = g.edges.size();
    }
    t0 = std::chrono::steady_clock::now();
    const std::string written = (velmor_dir / "written.snapshot").string();
    p.write_ok = velmor::wal::write_sealed_snapshot(g, log, written).written;
    p.write_s = seconds_since(t0);
    return p;
}

// The phases run in a fresh process of this program, so they start from an
// empty heap as the daemon does, not from the one the preparation grew.
Phases time_phases_in_fresh_process(const fs::path& velmor_dir) {
    const fs::path out = velmor_dir.parent_path() / "phases.out";
    // Paths are the benchmark's own folders (no quotes in them).
    const std::string run = "'" + fs::read_symlink("/proc/self/exe").string() + "' --time-phases '" +
                            velmor_dir.string() + "' > '" + out.string() + "'";
    if (std::system(run.c_str()) != 0) throw std::runtime_error("phase timing failed");
    Phases p;
    // The figures are the last line; log lines of the library come before it.
    std::string text = slurp(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::istringstream in(text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1));
    in >> p.load_s >> p.replay_s >> p.write_s >> p.edges >> p.applied >> p.write_ok;
    return p;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_DaemonRecovery(benchmark::State& state) {
    const int rounds = env_int("VELMOR_BENCH_ROUNDS", 3);
    const fs::path root = make_bench_dir("velmord_recovery");
    const fs::path pristine = root / "pristine";
    // The log key lives under HOME: the prepared log, the timed replay and the
    // daemon must all use the same one.
    ::setenv("HOME", (root / "home").c_str(), 1);
    prepare_home(pristine / ".velmor");
    // The key file the library created goes along with each copy.
    copy_tree(root / "home", pristine);

    std::vector<double> loads, replays, writes, sums, daemons;
    Phases last;
    int status = -1;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const fs::path alone = root / "alone";
            copy_tree(pristine, alone);
            last = time_phases_in_fresh_process(alone / ".velmor");
            fs::remove_all(alone);
            loads.push_back(last.load_s);
            replays.push_back(last.replay_s);
            writes.push_back(last.write_s);
            sums.push_back(last.load_s + last.replay_s + last.write_s);

            const fs::path home = root / "daemon";
            copy_tree(pristine, home);
            std::ofstream(home / "velmor.conf") << "privacy_mode=paused\nweb_port=" << free_loopback_port() << "\n";
            DaemonProcess daemon(home, {});
            const double daemon_s = daemon.seconds_until("All services started.", std::chrono::seconds(300),
                                                         std::chrono::microseconds(500));
            status = daemon.stop();
            const std::string out = daemon.output();
            if (daemon_s < 0 || status != 0) {
                state.SkipWithError("velmord did not start or stop cleanly");
                std::fputs(out.c_str(), stderr);
            }
            daemons.push_back(daemon_s);
            std::printf("round %d: load %.3f + replay %.3f + write %.3f = %.3f s; velmord %.3f s\n", round + 1,
                        last.load_s, last.replay_s, last.write_s, sums.back(), daemon_s);
            if (round == 0) {
                // The daemon's own account of its start-up, for reading beside the figures.
                std::size_t at = 0;
                while (at < out.size()) {
                    const std::size_t end = std::min(out.find('\n', at), out.size());
                    const std::string line = out.substr(at, end - at);
                    if (line.find("[Config]") == std::string::npos) std::printf("  %s\n", line.c_str());
                    if (line.find("All services started") != std::string::npos) break;
                    at = end + 1;
                }
            }
            fs::remove_all(home);
        }
    }
    // VELMOR_BENCH_KEEP leaves the prepared home for a closer look (a profiler run).
    if (std::getenv("VELMOR_BENCH_KEEP")) std::printf("prepared home kept at %s\n", pristine.c_str());
    else fs::remove_all(root);

    const double sum = median(sums), daemon_s = median(daemons);
    state.counters["load_s"] = median(loads);
    state.counters["replay_s"] = median(replays);
    state.counters["write_s"] = median(writes);
    state.counters["sum_s"] = sum;
    state.counters["daemon_s"] = daemon_s;
    state.counters["ratio"] = sum > 0 ? daemon_s / sum : 0;
    std::printf("recovery of %zu edges (%llu log entries replayed), medians of %d rounds: load %.3f s + replay %.3f s "
                "+ write %.3f s%s = %.3f s; velmord to \"All services started\" %.3f s = %.2fx (goal <= 1.25x), "
                "exit status %d\n",
                last.edges, last.applied, rounds, median(loads), median(replays), median(writes),
                last.write_ok ? "" : " (write refused by its budget)", sum, daemon_s, sum > 0 ? daemon_s / sum : 0.0,
                status);
    std::fflush(stdout);
}

BENCHMARK(BM_DaemonRecovery)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--time-phases") {
        const Phases p = time_phases(argv[2]);
        std::printf("%.6f %.6f %.6f %zu %llu %d\n", p.load_s, p.replay_s, p.write_s, p.edges, p.applied, p.write_ok);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
