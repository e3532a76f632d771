// Whole-daemon cost while it observes this machine for real: velmord without
// -s (the live backend, every monitor, the IPC socket and a loopback web server
// on a free port) in a private home, pinned first to `velmor_mode=observe`,
// then to `quiet`. After a warm-up, CPU seconds per minute (utime + stime of
// /proc/<pid>/stat over the measured span) and resident memory (VmRSS, sampled
// every 5 s: mean and peak), beside the machine's process count and the CPU
// time of the busiest thread.
// Goals: under 0.6 CPU s/min and 50 MB, quiet below observe.
// VELMOR_BENCH_WARMUP_S (default 60) and VELMOR_BENCH_MEASURE_S (default 300)
// set the two spans; VELMOR_BENCH_DIR where the homes go. Not run in CI.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "daemon_process.h"

namespace {

using namespace velmor::bench;

void BM_DaemonFootprint(benchmark::State& state) {
    const bool quiet = state.range(0) == 1;
    const char* mode = quiet ? "quiet" : "observe";
    const int warmup_s = env_int("VELMOR_BENCH_WARMUP_S", 60);
    const int measure_s = env_int("VELMOR_BENCH_MEASURE_S", 300);
    const fs::path home = make_bench_dir(std::string("velmord_footprint_") + mode);

    double cpu_per_min = 0, rss_mean = 0, rss_peak = 0, busiest_per_min = 0;
    int busiest_tid = 0;
    int procs_before = 0, procs_after = 0, status = -1;
    for (auto _ : state) {
        std::ofstream(home / "velmor.conf") << "velmor_mode=" << mode << "\nweb_port=" << free_loopback_port() << "\n";
        DaemonProcess daemon(home, {});
        if (daemon.seconds_until("All services started.", std::chrono::seconds(60)) < 0) {
            state.SkipWithError("velmord did not start");
            std::fputs(daemon.output().c_str(), stderr);
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(warmup_s));

        procs_before = process_count();
        const double cpu0 = cpu_seconds_of(daemon.pid());
        const auto threads0 = thread_cpu_seconds_of(daemon.pid());
        const auto t0 = std::chrono::steady_clock::now();
        double rss_sum = 0;
        int samples = 0;
        for (int s = 0; s < measure_s; s += 5) {
            std::this_thread::sleep_for(std::chrono::seconds(std::min(5, measure_s - s)));
            const double rss = rss_mb_of(daemon.pid());
            rss_sum += rss;
            rss_peak = std::max(rss_peak, rss);
            ++samples;
        }
        const double cpu1 = cpu_seconds_of(daemon.pid());
        const auto threads1 = thread_cpu_seconds_of(daemon.pid());
        const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 60.0;
        procs_after = process_count();
        cpu_per_min = (cpu1 - cpu0) / minutes;
        // The busiest thread's share, so a figure over the goal points at its cause.
        for (const auto& [tid, after] : threads1) {
            const auto before = threads0.find(tid);
            const double used = (after - (before == threads0.end() ? 0.0 : before->second)) / minutes;
            if (used > busiest_per_min) {
                busiest_per_min = used;
                busiest_tid = tid;
            }
        }
        rss_mean = samples ? rss_sum / samples : 0;
        status = daemon.stop();
        if (status != 0) std::fputs(daemon.output().c_str(), stderr);
    }
    fs::remove_all(home);

    state.counters["cpu_s_per_min"] = cpu_per_min;
    state.counters["rss_mb_mean"] = rss_mean;
    state.counters["rss_mb_peak"] = rss_peak;
    state.counters["busiest_thread_cpu_s_per_min"] = busiest_per_min;
    state.counters["processes"] = (procs_before + procs_after) / 2.0;
    state.counters["exit_status"] = status;
    std::printf("velmord %s: %.3f CPU s/min, RSS mean %.1f MB peak %.1f MB (goals < 0.6 s/min, < 50 MB), "
                "busiest thread (tid %d) %.3f CPU s/min, machine processes %d..%d, warm-up %d s, measured %d s, "
                "exit status %d\n",
                mode, cpu_per_min, rss_mean, rss_peak, busiest_tid, busiest_per_min, procs_before, procs_after,
                warmup_s, measure_s, status);
    std::fflush(stdout);
}

// 0: observe, 1: quiet.
BENCHMARK(BM_DaemonFootprint)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
