// Cost of one pipe-link pass over 20 and 200 sleeping test processes that hold
// 8 pipe ends each (pairs share 8 pipes), beside the bare cost of reading the
// same /proc files once each: the whole-table stat scan, then for each sampled
// pid its stat, descriptor listing, links and pipe fdinfo files.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "collector/fd_link_sampler.h"
#include "logging/logging.h"

extern char** environ;

namespace {

constexpr int kEndsPerProcess = 8;

// Children spawned once per size and kept until the program ends.
class Children {
public:
    explicit Children(int count) {
        for (int i = 0; i < count; i += 2) {
            int fds[kEndsPerProcess][2];
            for (auto& p : fds) {
                if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
            }
            spawn(fds, 1);
            spawn(fds, 0);
            for (auto& p : fds) {
                ::close(p[0]);
                ::close(p[1]);
            }
        }
    }
    ~Children() {
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
        for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    }
    std::vector<int> pids;

private:
    // One end of each pipe as descriptors 3 to 10 of a `sleep`.
    void spawn(int (&fds)[kEndsPerProcess][2], int end) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int k = 0; k < kEndsPerProcess; ++k) posix_spawn_file_actions_adddup2(&actions, fds[k][end], 3 + k);
        const char* argv[] = {"sleep", "600", nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "sleep", &actions, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        pids.push_back(pid);
    }
};

Children& children_for(int count) {
    static std::unique_ptr<Children> small, large;
    auto& slot = count <= 20 ? small : large;
    if (!slot) slot = std::make_unique<Children>(count);
    return *slot;
}

void BM_PipePass(benchmark::State& state) {
    velmor::Logger::set_min_level(velmor::LogLevel::WARN);
    auto& kids = children_for(static_cast<int>(state.range(0)));
    std::vector<int> hot = kids.pids;
    std::size_t records = 0;
    velmor::DarwinFdLinkSampler sampler([&](const velmor::velmor_event&, const char*, velmor::EvidenceGrade) { ++records; },
                                        1000, static_cast<std::uint32_t>(hot.size()));
    sampler.set_priority_providers(nullptr, [hot] { return hot; });
    sampler.poll_once();  // first pass reports every link; measure the steady state
    if (records != hot.size() / 2 * kEndsPerProcess) state.SkipWithError("unexpected number of links");
    for (auto _ : state) sampler.poll_once();
    auto n = static_cast<double>(hot.size());
    state.counters["per_pid"] = benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["per_fd"] = benchmark::Counter(n * kEndsPerProcess, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

ssize_t read_at(int dir, const char* name, char* buf, std::size_t cap) {
    int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = ::read(fd, buf, cap);
    ::close(fd);
    return n;
}

// The same files, read once each with no parsing, pairing or bookkeeping.
void BM_BareProcReads(benchmark::State& state) {
    auto& kids = children_for(static_cast<int>(state.range(0)));
    char buf[4096];
    for (auto _ : state) {
        int root = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = ::fdopendir(::dup(root));
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
            int pd = ::openat(root, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (pd < 0) continue;
            benchmark::DoNotOptimize(read_at(pd, "stat", buf, sizeof buf));
            ::close(pd);
        }
        ::closedir(dir);
        for (int pid : kids.pids) {
            std::string name = std::to_string(pid);
            int pd = ::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (pd < 0) continue;
            benchmark::DoNotOptimize(read_at(pd, "stat", buf, sizeof buf));
            int fdd = ::openat(pd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            DIR* fds = ::fdopendir(fdd);
            while (dirent* f = ::readdir(fds)) {
                if (f->d_name[0] < '0' || f->d_name[0] > '9') continue;
                char link[64];
                ssize_t n = ::readlinkat(fdd, f->d_name, link, sizeof link);
                if (n > 5 && std::memcmp(link, "pipe:", 5) == 0) {
                    std::string info = std::string("fdinfo/") + f->d_name;
                    benchmark::DoNotOptimize(read_at(pd, info.c_str(), buf, sizeof buf));
                }
            }
            ::closedir(fds);
            ::close(pd);
        }
        ::close(root);
    }
    auto n = static_cast<double>(kids.pids.size());
    state.counters["per_pid"] = benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["per_fd"] = benchmark::Counter(n * kEndsPerProcess, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Interleaved by size so that each pair runs beside the same set of processes.
BENCHMARK(BM_BareProcReads)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PipePass)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareProcReads)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PipePass)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
