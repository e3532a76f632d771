// What changed on the machine lately: a short history of per-application CPU
// and memory figures, fed by the supervision loop, and the comparison of the
// newest sample with the one at the start of a window, read by the web health
// route and the investigation answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "util/clock.h"

namespace velmor {

namespace darwin { struct ProcStats; }

struct AppSnapshot {
    std::string name;
    double cpu = 0.0;     // percent, summed over the application's processes
    double memory = 0.0;  // resident MB (2^20 bytes), summed
    std::uint32_t process_count = 0;
};

struct StatsSnapshot {
    std::uint64_t timestamp_ms = 0;  // wall clock, stamped by the tracker
    std::vector<AppSnapshot> apps;
};

struct AppDelta {
    std::string name;
    double cpu_before = 0.0;
    double cpu_after = 0.0;
    double memory_before = 0.0;
    double memory_after = 0.0;
    bool started = false;  // absent in the earlier snapshot
    bool stopped = false;  // absent in the newest
};

struct TemporalDelta {
    std::uint64_t from_ms = 0;
    std::uint64_t to_ms = 0;
    std::vector<AppDelta> changes;  // largest change first
    std::uint64_t apps_before = 0;
    std::uint64_t apps_after = 0;
};

class TemporalDeltaTracker {
public:
    static constexpr std::size_t kMaxSnapshots = 120;  // one hour at one per 30 s
    static constexpr double kCpuThreshold = 0.5;       // percent points, strict
    static constexpr double kMemoryThreshold = 10.0;   // MB, strict

    explicit TemporalDeltaTracker(const util::Clock& clock = util::SystemClock::instance()) : clock_(clock) {}
    TemporalDeltaTracker(const TemporalDeltaTracker&) = delete;
    TemporalDeltaTracker& operator=(const TemporalDeltaTracker&) = delete;

    void record_snapshot(std::vector<AppSnapshot> apps);
    TemporalDelta compute_delta(std::uint64_t window_ms) const;
    std::size_t snapshot_count() const;
    // Forgets every snapshot, for the data wipe.
    void clear();

private:
    std::uint64_t now_ms() const { return clock_.now_ns() / 1'000'000ULL; }

    const util::Clock& clock_;
    // The supervision loop records while web and investigation workers compare.
    mutable std::mutex mutex_;
    std::deque<StatsSnapshot> history_;  // oldest first
};

// The supervision loop's per-application sample: process records grouped by
// their name lower-cased byte by byte, keeping the first spelling, with CPU and
// memory summed and processes counted; groups in order of first appearance.
std::vector<AppSnapshot> group_by_application(const std::vector<darwin::ProcStats>& records);

// Groups the records and hands the list to the tracker.
void record_application_snapshot(TemporalDeltaTracker& tracker, const std::vector<darwin::ProcStats>& records);

}  // namespace velmor
