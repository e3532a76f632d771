// A reading of the machine's load: CPU, memory, uptime and the frontmost
// application. The orchestrator keeps its last one; the socket's HEALTH command
// takes a fresh one until the orchestrator has measured.
#pragma once

#include <cstdint>
#include <string>

namespace velmor::intelligence {

struct SystemMetrics {
    double cpu_percent = 0.0;      // (user + system) share of all CPU time since boot
    double memory_used_gb = 0.0;   // GiB in use (total minus available)
    double memory_total_gb = 0.0;  // GiB installed
    std::string active_app;        // empty while no frontmost application is known
    std::uint64_t uptime_seconds = 0;
};

class SystemMetricsCollector {
public:
    // proc_root is "/proc" on a live system, a fixture folder in tests.
    explicit SystemMetricsCollector(std::string proc_root = "/proc");

    // Reads now, on the caller's thread. A source that cannot be read leaves its
    // fields 0; the call never fails.
    SystemMetrics collect() const;

private:
    std::string proc_root_;
};

}  // namespace velmor::intelligence
