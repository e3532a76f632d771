// System metrics from /proc/stat, /proc/meminfo and /proc/uptime.

#include "intelligence/orchestration/system_metrics.h"

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace velmor::intelligence {

namespace {

constexpr double kKibPerGib = 1024.0 * 1024.0;

// CPU use since boot from the aggregate "cpu" line: its first four counters
// are user, nice, system and idle (in clock ticks).
double read_cpu_percent(const std::string& root) {
    std::ifstream in(root + "/stat");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("cpu ")) continue;
        std::istringstream fields(line.substr(4));
        unsigned long long user = 0, nice = 0, system = 0, idle = 0;
        if (!(fields >> user >> nice >> system >> idle)) return 0.0;
        const double busy = static_cast<double>(user) + static_cast<double>(system);
        const double total = busy + static_cast<double>(idle) + static_cast<double>(nice);
        return total > 0.0 ? busy / total * 100.0 : 0.0;
    }
    return 0.0;
}

void read_memory(const std::string& root, SystemMetrics& out) {
    std::ifstream in(root + "/meminfo");
    std::string key;
    unsigned long long total_kib = 0, available_kib = 0;
    bool have_total = false, have_available = false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        unsigned long long value = 0;
        if (!(fields >> key >> value)) continue;
        if (key == "MemTotal:") {
            total_kib = value;
            have_total = true;
        } else if (key == "MemAvailable:") {
            available_kib = value;
            have_available = true;
        }
    }
    if (!have_total) return;
    out.memory_total_gb = static_cast<double>(total_kib) / kKibPerGib;
    // Without MemAvailable (kernels before 3.14) "used" cannot be told apart
    // from cache; it stays 0 rather than claiming everything is in use.
    if (have_available && available_kib <= total_kib)
        out.memory_used_gb = static_cast<double>(total_kib - available_kib) / kKibPerGib;
}

std::uint64_t read_uptime(const std::string& root) {
    std::ifstream in(root + "/uptime");
    double seconds = 0.0;
    if (!(in >> seconds) || !(seconds >= 0.0) || seconds > 1e15) return 0;
    return static_cast<std::uint64_t>(seconds);
}

}  // namespace

SystemMetricsCollector::SystemMetricsCollector(std::string proc_root) : proc_root_(std::move(proc_root)) {}

SystemMetrics SystemMetricsCollector::collect() const {
    SystemMetrics metrics;
    metrics.cpu_percent = read_cpu_percent(proc_root_);
    read_memory(proc_root_, metrics);
    metrics.uptime_seconds = read_uptime(proc_root_);
    return metrics;
}

}  // namespace velmor::intelligence
