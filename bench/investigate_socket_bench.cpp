// INVESTIGATE and FEEDBACK over the socket of a real `velmord -s`, each beside
// the floor of its own work in the same run: one process-list fetch (an
// investigation should fetch it once, not once per step) and one atomic write
// of the learning file's eight lines (FEEDBACK replaces the file before it
// answers). Both pairs alternate call by call so load drift hits each alike;
// the figures are medians.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "collector/proc_stats.h"
#include "daemon_process.h"
#include "util/atomic_write.h"

namespace {

using namespace velmor::bench;
using Clock = std::chrono::steady_clock;

std::string round_trip(const std::string& socket_path, const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    std::string reply;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string request = line + "\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buf[8192];
            for (;;) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                reply.append(buf, static_cast<std::size_t>(n));
                if (reply.back() == '\n') break;
            }
        }
    }
    if (fd >= 0) ::close(fd);
    return reply;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

template <class Work>
double ms_of(Work&& work) {
    const auto t0 = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Daemon {
    fs::path home = make_bench_dir("velmord_investigate");
    std::unique_ptr<DaemonProcess> process;
    std::string socket_path = (home / ".velmor" / "velmor.sock").string();

    bool start() {
        std::ofstream(home / "velmor.conf") << "web_port=" << free_loopback_port() << "\n";
        process = std::make_unique<DaemonProcess>(home, std::vector<std::string>{"-s"});
        return process->seconds_until("All services started.", std::chrono::seconds(60)) >= 0;
    }
    ~Daemon() {
        if (process) process->stop();
        std::error_code ec;
        fs::remove_all(home, ec);
    }
};

// Pairs of (socket request, floor), alternating; counters: the two medians in
// ms and their ratio.
template <class Floor>
void paired(benchmark::State& state, const std::string& request, Floor&& floor, const char* check) {
    Daemon daemon;
    if (!daemon.start()) {
        state.SkipWithError("velmord did not start");
        return;
    }
    const int rounds = env_int("VELMOR_BENCH_ROUNDS", 20);
    std::vector<double> door;
    std::vector<double> base;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            std::string reply;
            door.push_back(ms_of([&] { reply = round_trip(daemon.socket_path, request); }));
            if (reply.find(check) == std::string::npos) {
                state.SkipWithError(("unexpected reply: " + reply.substr(0, 200)).c_str());
                return;
            }
            base.push_back(ms_of(floor));
        }
    }
    state.counters["door_ms"] = median(door);
    state.counters["floor_ms"] = median(base);
    state.counters["ratio"] = median(door) / std::max(1e-9, median(base));
}

void BM_InvestigateOverSocketBesideOneProcessListFetch(benchmark::State& state) {
    paired(state, "INVESTIGATE why is chrome slow",
           [] { benchmark::DoNotOptimize(velmor::darwin::all_process_stats()); }, "investigation_report");
}

void BM_FeedbackOverSocketBesideTheLearningFileWrite(benchmark::State& state) {
    const fs::path dir = make_bench_dir("learning_write");
    const std::string path = (dir / "learning.json").string();
    const std::string text =
        "{\n  \"weights\": {\n    \"w1_temporal\": 0.3999,\n    \"w2_hold\": 0.349975,\n    \"w3_resource\": "
        "0.250125,\n    \"lambda\": 0.1\n  },\n  \"feedback_count\": 1\n}\n";
    paired(state, "FEEDBACK correct FOR dropbox", [&] { velmor::util::atomic_write_json(path, text); },
           "feedback recorded");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace

BENCHMARK(BM_InvestigateOverSocketBesideOneProcessListFetch)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedbackOverSocketBesideTheLearningFileWrite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
