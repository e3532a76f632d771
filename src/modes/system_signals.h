// Thermal pressure, root-volume space and recent crash reports for the proactive
// alerts and the health answers. A thread re-collects every 60 s and reports
// changes of the level, the space or the number of crashes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/thermal_zones.h"
#include "util/clock.h"

namespace velmor {

struct CrashRecord {
    std::string process_name;
    std::string path;
    std::int64_t time_ms = 0;  // modification time, whole seconds
    std::string kind;          // "ips", "crash", "spin" or "hang"
};

struct SystemSignals {
    int thermal_level = -1;  // 0 to 4, -1 when not known
    std::uint64_t disk_total_bytes = 0;
    std::uint64_t disk_free_bytes = 0;
    std::uint64_t disk_available_bytes = 0;
    std::vector<CrashRecord> crashes;  // newest first, at most 50
};

// The hottest zone's level: at or above a critical trip 4, hot 3, passive 2,
// active 1, else 0; -1 when no zone's temperature can be read.
int thermal_level_from(const std::vector<platform::ThermalZone>& zones);

// The process a report file names: without its extension and a trailing
// "-YYYY-MM-DD-HHMMSS" stamp, unless nothing would remain.
std::string crash_process_name(const std::string& name_without_extension);

// Reports of one folder modified at or after `cutoff_ms`, in listing order.
std::vector<CrashRecord> scan_crash_folder(const std::string& folder, std::int64_t cutoff_ms);

class SystemSignalsCollector {
public:
    using Callback = std::function<void(const SystemSignals&)>;
    static constexpr std::size_t kMaxCrashes = 50;

    SystemSignalsCollector() = default;
    SystemSignalsCollector(const SystemSignalsCollector&) = delete;
    SystemSignalsCollector& operator=(const SystemSignalsCollector&) = delete;
    ~SystemSignalsCollector() { stop(); }

    // Fixtures for tests; call before start(). The user's report folder comes
    // from HOME at each collection.
    void set_sources(std::string sys_root, std::string disk_path, std::string system_reports_folder,
                     const util::Clock& clock) {
        sys_root_ = std::move(sys_root);
        disk_path_ = std::move(disk_path);
        system_reports_ = std::move(system_reports_folder);
        clock_ = &clock;
    }

    SystemSignals collect() const;
    SystemSignals last_signals() const;

    void start(Callback callback);
    void stop();
    bool running() const { return running_.load(); }

    // One poll: collects, and when the level, total or free space or the number
    // of crashes changed, stores the collection and calls back.
    void poll_once();

private:
    void run();

    std::string sys_root_ = "/sys";
    std::string disk_path_ = "/";
    std::string system_reports_ = "/Library/Logs/DiagnosticReports";
    const util::Clock* clock_ = &util::SystemClock::instance();
    std::atomic<bool> running_{false};
    mutable std::mutex state_mutex_;
    // One poll at a time (the thread's and an on-demand one): a poll that read
    // before another must not report its older reading after it.
    std::mutex poll_mutex_;
    SystemSignals last_;
    Callback callback_;
    std::mutex wait_mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace velmor
