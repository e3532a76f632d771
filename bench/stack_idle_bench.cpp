// What the analysis stack costs an idle daemon: two velmord processes observing
// this machine for real (no -s) over the same span, one with
// intelligence_enabled on (every engine, the orchestrator's cycle every 10 s,
// the scheduler) and one with it off. CPU seconds per minute (utime + stime of
// /proc/<pid>/stat over the measured span) and resident memory (VmRSS sampled
// every 5 s: mean and peak) of each, and their ratio.
// Goals: stack on under 0.6 CPU s/min and at most 2x off; RSS under 50 MB.
// VELMOR_BENCH_WARMUP_S (default 60) and VELMOR_BENCH_MEASURE_S (default 300)
// set the two spans; VELMOR_BENCH_DIR where the homes go. Not run in CI.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

#include "daemon_process.h"

namespace {

using namespace velmor::bench;

struct Reading {
    double cpu_per_min = 0;
    double rss_mean = 0;
    double rss_peak = 0;
    int status = -1;
};

void BM_StackIdle(benchmark::State& state) {
    const int warmup_s = env_int("VELMOR_BENCH_WARMUP_S", 60);
    const int measure_s = env_int("VELMOR_BENCH_MEASURE_S", 300);
    const std::array<bool, 2> stack_on = {true, false};
    std::array<Reading, 2> readings;
    for (auto _ : state) {
        std::array<fs::path, 2> homes;
        std::array<std::unique_ptr<DaemonProcess>, 2> daemons;
        for (std::size_t i = 0; i < 2; ++i) {
            homes[i] = make_bench_dir(std::string("velmord_stack_") + (stack_on[i] ? "on" : "off"));
            std::ofstream(homes[i] / "velmor.conf") << "velmor_mode=observe\nintelligence_enabled="
                                                    << (stack_on[i] ? "true" : "false")
                                                    << "\nweb_port=" << free_loopback_port() << "\n";
            daemons[i] = std::make_unique<DaemonProcess>(homes[i], std::vector<std::string>{});
            if (daemons[i]->seconds_until("All services started.", std::chrono::seconds(60)) < 0) {
                state.SkipWithError("velmord did not start");
                std::fputs(daemons[i]->output().c_str(), stderr);
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(warmup_s));

        std::array<double, 2> cpu0{};
        std::array<double, 2> rss_sum{};
        for (std::size_t i = 0; i < 2; ++i) cpu0[i] = cpu_seconds_of(daemons[i]->pid());
        const auto t0 = std::chrono::steady_clock::now();
        int samples = 0;
        for (int s = 0; s < measure_s; s += 5) {
            std::this_thread::sleep_for(std::chrono::seconds(std::min(5, measure_s - s)));
            for (std::size_t i = 0; i < 2; ++i) {
                const double rss = rss_mb_of(daemons[i]->pid());
                rss_sum[i] += rss;
                readings[i].rss_peak = std::max(readings[i].rss_peak, rss);
            }
            ++samples;
        }
        const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 60.0;
        for (std::size_t i = 0; i < 2; ++i) {
            readings[i].cpu_per_min = (cpu_seconds_of(daemons[i]->pid()) - cpu0[i]) / minutes;
            readings[i].rss_mean = samples ? rss_sum[i] / samples : 0;
            readings[i].status = daemons[i]->stop();
            if (readings[i].status != 0) std::fputs(daemons[i]->output().c_str(), stderr);
            fs::remove_all(homes[i]);
        }
    }
    const Reading& on = readings[0];
    const Reading& off = readings[1];
    const double ratio = off.cpu_per_min > 0 ? on.cpu_per_min / off.cpu_per_min : 0;
    state.counters["on_cpu_s_per_min"] = on.cpu_per_min;
    state.counters["off_cpu_s_per_min"] = off.cpu_per_min;
    state.counters["cpu_ratio"] = ratio;
    state.counters["on_rss_mb_mean"] = on.rss_mean;
    state.counters["on_rss_mb_peak"] = on.rss_peak;
    state.counters["off_rss_mb_mean"] = off.rss_mean;
    std::printf("stack on: %.3f CPU s/min, RSS mean %.1f MB peak %.1f MB; stack off: %.3f CPU s/min, RSS mean "
                "%.1f MB peak %.1f MB; on/off %.2fx (goals < 0.6 s/min, <= 2x, < 50 MB); warm-up %d s, measured "
                "%d s, exit statuses %d %d\n",
                on.cpu_per_min, on.rss_mean, on.rss_peak, off.cpu_per_min, off.rss_mean, off.rss_peak, ratio,
                warmup_s, measure_s, on.status, off.status);
    std::fflush(stdout);
}

BENCHMARK(BM_StackIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
