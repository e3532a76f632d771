// Cost of one system-metrics reading on this live machine. The orchestrator
// takes one every cycle (10 s by default) and the daemon's idle goal is under
// 0.6 CPU s/min, so a reading must stay in the low milliseconds at most.
//   bench_system_metrics_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "intelligence/orchestration/system_metrics.h"
#include "platform/proc_dir.h"
#include "platform/x11_windows.h"

namespace {

using velmor::intelligence::SystemMetrics;
using velmor::intelligence::SystemMetricsCollector;

// The whole reading: /proc figures, the process list, the display (when one
// is reachable from this environment).
void BM_Collect(benchmark::State& state) {
    const SystemMetricsCollector collector;
    std::size_t processes = 0;
    for (auto _ : state) {
        SystemMetrics m = collector.collect();
        processes = m.top_processes.size();
        benchmark::DoNotOptimize(m);
    }
    state.counters["top_processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_Collect)->Unit(benchmark::kMicrosecond);

// The same without a display, as on a headless machine.
void BM_CollectHeadless(benchmark::State& state) {
    const SystemMetricsCollector collector("/proc", [] { return std::optional<velmor::platform::X11Snapshot>{}; });
    for (auto _ : state) benchmark::DoNotOptimize(collector.collect());
}
BENCHMARK(BM_CollectHeadless)->Unit(benchmark::kMicrosecond);

// The newest-first process list alone, the reading's largest share.
void BM_ProcessListScan(benchmark::State& state) {
    std::size_t listed = 0;
    for (auto _ : state) {
        auto list = velmor::platform::scan_processes("/proc", SystemMetricsCollector::kMaxListedProcesses);
        listed = list.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["processes"] = static_cast<double>(listed);
}
BENCHMARK(BM_ProcessListScan)->Unit(benchmark::kMicrosecond);

// The earlier reading (CPU, memory and uptime through streams, no process list
// and no window), kept here as the baseline the full reading is measured against.
void BM_EarlierThreeFileReading(benchmark::State& state) {
    for (auto _ : state) {
        SystemMetrics m;
        {
            std::ifstream in("/proc/stat");
            std::string line;
            while (std::getline(in, line)) {
                if (!line.starts_with("cpu ")) continue;
                std::istringstream fields(line.substr(4));
                unsigned long long user = 0, nice = 0, system = 0, idle = 0;
                if (fields >> user >> nice >> system >> idle) {
                    const double busy = static_cast<double>(user + system);
                    m.cpu_percent = busy / (busy + static_cast<double>(idle + nice)) * 100.0;
                }
                break;
            }
        }
        {
            std::ifstream in("/proc/meminfo");
            std::string line, key;
            while (std::getline(in, line)) {
                std::istringstream fields(line);
                unsigned long long value = 0;
                if (!(fields >> key >> value)) continue;
                if (key == "MemTotal:") m.memory_total_gb = static_cast<double>(value) / 1048576.0;
                if (key == "MemAvailable:") m.memory_used_gb = m.memory_total_gb - static_cast<double>(value) / 1048576.0;
            }
        }
        {
            std::ifstream in("/proc/uptime");
            double seconds = 0;
            if (in >> seconds) m.uptime_seconds = static_cast<std::int64_t>(seconds);
        }
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_EarlierThreeFileReading)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
