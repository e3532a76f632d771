// A reading of the machine's load: CPU, memory, uptime, the frontmost
// application and the busiest processes. The orchestrator keeps its last one;
// the socket's HEALTH command takes a fresh one until the orchestrator has
// measured. Readings come from a proc root and an X11 display, both replaceable
// so tests can stand a fixture behind them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmor::platform {
struct X11Snapshot;
}

namespace velmor::intelligence {

struct SystemMetrics {
    struct ProcessInfo {
        std::string name;          // the kernel's short name
        std::int32_t pid = 0;
        double cpu_percent = 0.0;  // user + system CPU seconds since the process started
        double memory_mb = 0.0;    // resident MiB
    };

    double cpu_percent = 0.0;      // (user + system) share of all CPU time since boot
    double memory_used_gb = 0.0;   // GiB in use (total minus available)
    double memory_total_gb = 0.0;  // GiB installed
    std::string active_app;        // empty while no frontmost application is known
    std::int64_t uptime_seconds = 0;
    // Added after the first five members so that readings written as
    // {cpu, used, total, app, uptime} keep meaning what they meant.
    std::int32_t active_pid = 0;   // owner of the frontmost window, 0 when none
    std::vector<ProcessInfo> top_processes{};  // at most kMaxTopProcesses, busiest first
};

class SystemMetricsCollector {
public:
    // The process list is read up to this many entries; the busiest are chosen
    // among the first kMaxCandidates that qualify, and kMaxTopProcesses kept.
    static constexpr std::size_t kMaxListedProcesses = 1024;
    static constexpr std::size_t kMaxCandidates = 10;
    static constexpr std::size_t kMaxTopProcesses = 5;
    // A process qualifies with at least this much CPU time or resident memory.
    static constexpr double kMinCpuSeconds = 0.1;
    static constexpr double kMinMemoryMb = 10.0;
    static constexpr std::size_t kMaxAppNameBytes = 255;

    // What the display shows now; nothing when no display answers.
    using WindowSource = std::function<std::optional<platform::X11Snapshot>()>;

    // proc_root is "/proc" on a live system, a fixture folder in tests. The
    // window source defaults to the local X11 display named by DISPLAY.
    explicit SystemMetricsCollector(std::string proc_root = "/proc", WindowSource windows = {});

    // Reads now, on the caller's thread. A source that cannot be read leaves its
    // fields 0 or empty; the call never fails and never throws.
    SystemMetrics collect() const;

    // One JSON object, members in a fixed order, numbers with one decimal.
    static std::string to_json(const SystemMetrics& metrics);

    // The owner of the frontmost normal window of a snapshot: the topmost
    // qualifying one of the stacking list, else the active window. False when
    // none qualifies.
    static bool frontmost_of(const platform::X11Snapshot& snapshot, std::string& app, std::int32_t& pid);

private:
    std::string proc_root_;
    WindowSource windows_;
};

}  // namespace velmor::intelligence
