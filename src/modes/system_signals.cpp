// Thermal level from /sys/class/thermal, space from statvfs, crash reports from
// the user's and the system's report folders.

#include "modes/system_signals.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/disk_space.h"

namespace velmor {

namespace {

// Any other trip type ranks 0.
int trip_level(const std::string& type) {
    if (type == "critical") return 4;
    if (type == "hot") return 3;
    if (type == "passive") return 2;
    if (type == "active") return 1;
    return 0;
}

// The match includes the dot and is case-sensitive.
bool is_report_extension(const std::string& ext) {
    return ext == ".ips" || ext == ".crash" || ext == ".spin" || ext == ".hang";
}

}  // namespace

// A zone at 85000 with passive trips at 80000 and critical trips at 100000 reaches level 2. A zone
// with a temperature but no trips gives 0, so -1 remains only when no temperature is read at all.
int thermal_level_from(const std::vector<platform::ThermalZone>& zones) {
    int level = -1;
    for (const auto& zone : zones) {
        if (!zone.temperature) continue;
        int zone_level = 0;
        for (const auto& trip : zone.trips) {
            // The highest level among all trips reached is kept, whatever the order of the trips.
            if (*zone.temperature >= trip.temperature) zone_level = std::max(zone_level, trip_level(trip.type));
        }
        level = std::max(level, zone_level);
    }
    return level;
}

std::string crash_process_name(const std::string& stem) {
    // "-\d{4}-\d{2}-\d{2}-\d{6}$": 18 characters, dashes at fixed places.
    constexpr std::size_t kStamp = 18;
    // The comparison is strictly greater, so a stem of exactly 18 characters is kept whole;
    // "worker-1234-56-78-901234" gives "worker".
    if (stem.size() > kStamp) {
        std::size_t at = stem.size() - kStamp;
        bool matches = true;
        for (std::size_t i = 0; i < kStamp && matches; ++i) {
            char c = stem[at + i];
            bool dash = i == 0 || i == 5 || i == 8 || i == 11;
            // The cast to unsigned char keeps std::isdigit defined for bytes above 127.
            matches = dash ? c == '-' : std::isdigit(static_cast<unsigned char>(c)) != 0;
        }
        if (matches) return stem.substr(0, at);
    }
    return stem;
}

std::vector<CrashRecord> scan_crash_folder(const std::string& folder, std::int64_t cutoff_ms) {
    std::vector<CrashRecord> out;
    for (const auto& entry : platform::list_folder_with_mtimes(folder)) {
        // The last dot splits the name: "x.tar.crash" has the extension ".crash" and the stem
        // "x.tar". Names without a dot are skipped.
        std::size_t dot = entry.name.rfind('.');
        if (dot == std::string::npos) continue;
        std::string ext = entry.name.substr(dot);
        if (!is_report_extension(ext)) continue;
        // Modification times have whole-second precision, so each time_ms is a multiple of 1000.
        std::int64_t time_ms = entry.mtime_seconds * 1000;
        // The cutoff is inclusive: a report modified exactly at it is kept.
        if (time_ms < cutoff_ms) continue;
        // The kind drops the dot: ".ips" becomes "ips".
        out.push_back({crash_process_name(entry.name.substr(0, dot)), folder + "/" + entry.name, time_ms, ext.substr(1)});
    }
    return out;
}

SystemSignals SystemSignalsCollector::collect() const {
    SystemSignals signals;
    signals.thermal_level = thermal_level_from(platform::read_thermal_zones(sys_root_));
    // When the space cannot be read, all three byte counts stay 0.
    if (auto space = platform::disk_space(disk_path_)) {
        signals.disk_total_bytes = space->total_bytes;
        signals.disk_free_bytes = space->free_bytes;
        signals.disk_available_bytes = space->available_bytes;
    }
    // Without a home folder no reports are read, not even the system's.
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        auto now_ms = static_cast<std::int64_t>(clock_->now_ns() / 1'000'000);
        // The cutoff is one hour back, clamped at 0 for clocks that read under an hour.
        std::int64_t cutoff = now_ms > 3'600'000 ? now_ms - 3'600'000 : 0;
        signals.crashes = scan_crash_folder(std::string(home) + "/Library/Logs/DiagnosticReports", cutoff);
        auto system = scan_crash_folder(system_reports_, cutoff);
        signals.crashes.insert(signals.crashes.end(), system.begin(), system.end());
        // Newest first; at equal times the user's reports stay ahead of the system's, each in
        // listing order.
        std::stable_sort(signals.crashes.begin(), signals.crashes.end(),
                         [](const CrashRecord& a, const CrashRecord& b) { return a.time_ms > b.time_ms; });
        // Only the 50 newest reports are kept.
        if (signals.crashes.size() > kMaxCrashes) signals.crashes.resize(kMaxCrashes);
    }
    return signals;
}

SystemSignals SystemSignalsCollector::last_signals() const {
    std::lock_guard lock(state_mutex_);
    return last_;
}

void SystemSignalsCollector::start(Callback callback) {
    if (running_.load()) return;
    // The first collection is stored without a callback, so the first poll reports only a change
    // from it.
    SystemSignals first = collect();
    {
        std::lock_guard lock(state_mutex_);
        callback_ = std::move(callback);
        last_ = std::move(first);
    }
    running_.store(true);
    thread_ = std::thread([this] { run(); });
}

void SystemSignalsCollector::stop() {
    {
        std::lock_guard lock(wait_mutex_);
        // Clearing the flag under wait_mutex_ keeps the thread from testing it between this change
        // and its wait.
        if (!running_.exchange(false)) return;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SystemSignalsCollector::poll_once() {
    std::lock_guard serial(poll_mutex_);
    SystemSignals now = collect();
    Callback cb;
    {
        // Crashes are compared by count only: once 50 are kept, or when one report leaves the hour
        // as another arrives, a new crash does not call back.
        std::lock_guard lock(state_mutex_);
        // A change of the available space alone does not count.
        if (now.thermal_level == last_.thermal_level && now.disk_total_bytes == last_.disk_total_bytes &&
            now.disk_free_bytes == last_.disk_free_bytes && now.crashes.size() == last_.crashes.size()) {
            return;
        }
        last_ = now;
        cb = callback_;
    }
    // The callback runs on a copy, outside state_mutex_, so it may call last_signals() without
    // deadlock.
    if (cb) cb(now);
}

void SystemSignalsCollector::run() {
    while (running_.load()) {
        poll_once();
        std::unique_lock lock(wait_mutex_);
        // Collects at once on starting, then every 60 s; stop() ends the wait early.
        wake_.wait_for(lock, std::chrono::seconds(60), [this] { return !running_.load(); });
    }
}

}  // namespace velmor
