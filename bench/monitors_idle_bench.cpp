// Idle cost of the parts of the live backend built here, in observe mode with
// no display: one minute's worth of work (12 pipe passes over 20 pids, 2 power
// readings, 1 system-signal collection, 12 idle checks) with 200 extra sleeping
// processes, 50 pairs of them joined by a pipe, shown as percent of one core;
// beside it the bare reads of the same /proc and /sys files at the same rates.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "collector/fd_link_sampler.h"
#include "logging/logging.h"
#include "modes/idle_monitor.h"
#include "modes/power_monitor.h"
#include "modes/system_signals.h"

#include "bare_loop_work.h"
#include "sleepers.h"

namespace {

using velmor::bench::list;
using velmor::bench::read_small;
using velmor::bench::thread_cpu_seconds;

constexpr int kPassesPerMinute = 12;  // every 5 s
constexpr int kPowerPerMinute = 2;    // every 30 s
constexpr int kSignalsPerMinute = 1;  // every 60 s
constexpr int kIdlePerMinute = 12;    // every 5 s
constexpr std::uint32_t kObservePids = 20;

Sleepers& sleepers() {
    static Sleepers s;
    return s;
}

// CPU time of one simulated minute as percent of one core.
void percent_of_core(benchmark::State& state, double cpu_seconds) {
    double minutes = static_cast<double>(state.iterations());
    state.counters["pct_core"] = minutes > 0 ? cpu_seconds / minutes / 60.0 * 100.0 : 0.0;
    state.counters["processes"] = static_cast<double>(sleepers().pids.size());
}

void BM_MonitorsAndSamplerMinute(benchmark::State& state) {
    velmor::Logger::set_min_level(velmor::LogLevel::WARN);
    sleepers();
    velmor::DarwinFdLinkSampler sampler([](const velmor::velmor_event&, const char*, velmor::EvidenceGrade) {}, 5000,
                                        kObservePids);
    velmor::PowerMonitor power;
    velmor::SystemSignalsCollector signals;
    velmor::IdleMonitor idle;
    double start = thread_cpu_seconds();
    for (auto _ : state) {
        for (int i = 0; i < kPassesPerMinute; ++i) sampler.poll_once();
        for (int i = 0; i < kPowerPerMinute; ++i) benchmark::DoNotOptimize(power.read_state());
        for (int i = 0; i < kSignalsPerMinute; ++i) benchmark::DoNotOptimize(signals.collect());
        for (int i = 0; i < kIdlePerMinute; ++i) idle.poll_once();
    }
    percent_of_core(state, thread_cpu_seconds() - start);
}

// Stat of every process, then the descriptors of the 20 newest-listed.
void bare_pass() {
    std::vector<std::string> pids;
    DIR* d = ::opendir("/proc");
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        read_small(std::string("/proc/") + e->d_name + "/stat");
        if (pids.size() < kObservePids) pids.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& pid : pids) {
        std::string base = "/proc/" + pid;
        read_small(base + "/stat");
        DIR* fds = ::opendir((base + "/fd").c_str());
        if (fds == nullptr) continue;
        while (dirent* f = ::readdir(fds)) {
            if (f->d_name[0] < '0' || f->d_name[0] > '9') continue;
            char link[64];
            ssize_t n = ::readlink((base + "/fd/" + f->d_name).c_str(), link, sizeof link);
            if (n > 5 && std::memcmp(link, "pipe:", 5) == 0) read_small(base + "/fdinfo/" + f->d_name);
        }
        ::closedir(fds);
    }
}

void BM_BareReadsMinute(benchmark::State& state) {
    sleepers();
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    double start = thread_cpu_seconds();
    for (auto _ : state) {
        for (int i = 0; i < kPassesPerMinute; ++i) bare_pass();
        for (int i = 0; i < kPowerPerMinute; ++i) {
            list("/sys/class/power_supply");
            list("/proc/acpi/button/lid");
        }
        for (int i = 0; i < kSignalsPerMinute; ++i) {
            list("/sys/class/thermal");
            struct statvfs st {};
            benchmark::DoNotOptimize(::statvfs("/", &st));
            list(home + "/Library/Logs/DiagnosticReports");
            list("/Library/Logs/DiagnosticReports");
        }
    }
    percent_of_core(state, thread_cpu_seconds() - start);
}

BENCHMARK(BM_BareReadsMinute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonitorsAndSamplerMinute)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
