// Idle cost of the whole live backend in real time: its five components (no
// display, no extension) and the three monitors in observe mode, with 200 extra
// sleeping processes (50 pipe pairs among them), as percent of one core of
// process CPU time; beside it, in the same run, a thread doing only the bare
// reads of the same /proc and /sys files at the same intervals.
// VELMOR_IDLE_SECONDS sets the length of each half (default 60).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "activity/activity_store.h"
#include "collector/darwin_backend.h"
#include "logging/logging.h"
#include "modes/adaptive_sampler.h"
#include "modes/idle_monitor.h"
#include "modes/power_monitor.h"
#include "modes/system_signals.h"

#include "bare_loop_work.h"
#include "sleepers.h"

namespace {

using velmor::bench::list;
using velmor::bench::read_small;
using velmor::bench::thread_cpu_seconds;

int seconds() {
    const char* s = std::getenv("VELMOR_IDLE_SECONDS");
    const int n = s ? std::atoi(s) : 60;
    return n > 0 ? n : 60;
}

double process_cpu_seconds() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The process list with every stat (the process watcher's scan); with
// `fd_pids` above 0 also the descriptors of that many pids (a pipe pass).
void bare_scan(std::size_t fd_pids) {
    std::vector<std::string> pids;
    DIR* d = ::opendir("/proc");
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        read_small(std::string("/proc/") + e->d_name + "/stat");
        if (pids.size() < fd_pids) pids.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& pid : pids) {
        const std::string base = "/proc/" + pid;
        DIR* fds = ::opendir((base + "/fd").c_str());
        if (fds == nullptr) continue;
        while (dirent* f = ::readdir(fds)) {
            if (f->d_name[0] < '0' || f->d_name[0] > '9') continue;
            char link[64];
            const ssize_t n = ::readlink((base + "/fd/" + f->d_name).c_str(), link, sizeof link);
            if (n > 5 && std::memcmp(link, "pipe:", 5) == 0) read_small(base + "/fdinfo/" + f->d_name);
        }
        ::closedir(fds);
    }
}

// Observe mode: process scan every 2 s, pipe pass every 5 s over 20 pids,
// power every 30 s, system signals every 60 s.
void bare_reads_for(int secs) {
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    for (int t = 0; t < secs; ++t) {
        const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        if (t % 2 == 0) bare_scan(0);
        if (t % 5 == 0) bare_scan(20);
        if (t % 30 == 0) {
            list("/sys/class/power_supply");
            list("/proc/acpi/button/lid");
        }
        if (t % 60 == 0) {
            list("/sys/class/thermal");
            struct statvfs st {};
            benchmark::DoNotOptimize(::statvfs("/", &st));
            list(home + "/Library/Logs/DiagnosticReports");
        }
        std::this_thread::sleep_until(next);
    }
}

void BM_LiveBackendIdle(benchmark::State& state) {
    velmor::Logger::set_min_level(velmor::LogLevel::ERROR);
    ::unsetenv("DISPLAY");
    Sleepers sleepers;
    const int secs = seconds();
    for (auto _ : state) {
        char tmpl[] = "/tmp/velmor_idle_XXXXXX";
        const std::string home = ::mkdtemp(tmpl);
        ::setenv("HOME", home.c_str(), 1);
        velmor::activity::ActivityStore store(home + "/activity.json");
        velmor::ThreadSafeQueue<velmor::VelmorEvent> queue;
        velmor::VelmorConfig config;
        velmor::AdaptiveSampler sampler;
        velmor::IdleMonitor idle;
        velmor::PowerMonitor power;
        velmor::SystemSignalsCollector signals;

        const double before = process_cpu_seconds();
        velmor::DarwinBackend backend(queue, config, &store);
        backend.start();
        backend.set_idle_monitor(&idle);
        backend.set_adaptive_sampler(&sampler);
        power.start([](const velmor::PowerState&) {});
        signals.start([](const velmor::SystemSignals&) {});
        idle.start(600000, [](bool) {});
        std::atomic<bool> done{false};
        // The collector queue is drained as the graph builder would.
        std::thread drain([&] {
            std::vector<velmor::VelmorEvent> sink;
            while (!done.load()) {
                queue.drain(sink, SIZE_MAX);
                sink.clear();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(secs));
        done.store(true);
        drain.join();
        idle.stop();
        signals.stop();
        power.stop();
        backend.stop();
        const double live = process_cpu_seconds() - before;

        double bare = 0;
        std::thread baseline([&] {
            const double b = thread_cpu_seconds();
            bare_reads_for(secs);
            bare = thread_cpu_seconds() - b;
        });
        baseline.join();

        state.counters["live_pct_core"] = live / secs * 100.0;
        state.counters["bare_pct_core"] = bare / secs * 100.0;
        state.counters["ratio"] = bare > 0 ? live / bare : 0.0;
        state.counters["extra_processes"] = static_cast<double>(sleepers.pids.size());
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
}

BENCHMARK(BM_LiveBackendIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
