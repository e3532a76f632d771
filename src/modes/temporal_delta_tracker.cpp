// The delta tracker's history and comparison, and the per-application grouping
// of process records that feeds it.

#include "modes/temporal_delta_tracker.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "collector/proc_stats.h"
#include "util/ascii.h"

namespace velmor {

namespace {

double change_key(const AppDelta& d) {
    return std::fabs(d.cpu_after - d.cpu_before) + std::fabs(d.memory_after - d.memory_before) / 100.0;
}

// Name to position of its last entry, so a name listed twice keeps its last figures.
std::unordered_map<std::string_view, std::size_t> index_by_name(const std::vector<AppSnapshot>& apps) {
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(apps.size());
    for (std::size_t i = 0; i < apps.size(); ++i) index[apps[i].name] = i;
    return index;
}

}  // namespace

void TemporalDeltaTracker::record_snapshot(std::vector<AppSnapshot> apps) {
    StatsSnapshot snapshot{now_ms(), std::move(apps)};
    std::lock_guard lock(mutex_);
    history_.push_back(std::move(snapshot));
    if (history_.size() > kMaxSnapshots) history_.pop_front();
}

std::size_t TemporalDeltaTracker::snapshot_count() const {
    std::lock_guard lock(mutex_);
    return history_.size();
}

void TemporalDeltaTracker::clear() {
    std::lock_guard lock(mutex_);
    history_.clear();
}

TemporalDelta TemporalDeltaTracker::compute_delta(std::uint64_t window_ms) const {
    const std::uint64_t now = now_ms();
    // A window reaching back past the epoch has a boundary no snapshot is at or before.
    auto at_or_before_boundary = [&](std::uint64_t t) { return window_ms <= now && t <= now - window_ms; };

    std::lock_guard lock(mutex_);
    TemporalDelta result;
    if (history_.size() < 2) return result;
    const StatsSnapshot& newest = history_.back();
    if (at_or_before_boundary(newest.timestamp_ms)) return result;

    // The newest is younger than the boundary, so the search never picks it.
    const StatsSnapshot* earlier = &history_.front();
    for (auto it = history_.rbegin() + 1; it != history_.rend(); ++it) {
        if (at_or_before_boundary(it->timestamp_ms)) {
            earlier = &*it;
            break;
        }
    }

    result.from_ms = earlier->timestamp_ms;
    result.to_ms = newest.timestamp_ms;
    result.apps_before = earlier->apps.size();
    result.apps_after = newest.apps.size();

    const auto before = index_by_name(earlier->apps);
    const auto after = index_by_name(newest.apps);

    // Walking the lists rather than the indexes keeps equal keys in the
    // snapshots' order, so one history always gives one answer.
    for (std::size_t i = 0; i < newest.apps.size(); ++i) {
        const AppSnapshot& now_app = newest.apps[i];
        if (after.at(now_app.name) != i) continue;
        auto was = before.find(now_app.name);
        if (was == before.end()) {
            result.changes.push_back({now_app.name, 0.0, now_app.cpu, 0.0, now_app.memory, true, false});
            continue;
        }
        const AppSnapshot& then_app = earlier->apps[was->second];
        if (std::fabs(now_app.cpu - then_app.cpu) > kCpuThreshold ||
            std::fabs(now_app.memory - then_app.memory) > kMemoryThreshold) {
            result.changes.push_back(
                {now_app.name, then_app.cpu, now_app.cpu, then_app.memory, now_app.memory, false, false});
        }
    }
    for (std::size_t i = 0; i < earlier->apps.size(); ++i) {
        const AppSnapshot& then_app = earlier->apps[i];
        if (before.at(then_app.name) != i || after.contains(then_app.name)) continue;
        result.changes.push_back({then_app.name, then_app.cpu, 0.0, then_app.memory, 0.0, false, true});
    }

    std::stable_sort(result.changes.begin(), result.changes.end(),
                     [](const AppDelta& a, const AppDelta& b) { return change_key(a) > change_key(b); });
    return result;
}

std::vector<AppSnapshot> group_by_application(const std::vector<darwin::ProcStats>& records) {
    std::vector<AppSnapshot> groups;
    std::unordered_map<std::string, std::size_t> by_key;
    for (const darwin::ProcStats& r : records) {
        auto [it, added] = by_key.try_emplace(util::ascii_lower(r.name), groups.size());
        if (added) groups.push_back({r.name, 0.0, 0.0, 0});
        AppSnapshot& g = groups[it->second];
        g.cpu += r.cpu_percent;
        g.memory += r.memory_mb;
        ++g.process_count;
    }
    return groups;
}

void record_application_snapshot(TemporalDeltaTracker& tracker, const std::vector<darwin::ProcStats>& records) {
    tracker.record_snapshot(group_by_application(records));
}

}  // namespace velmor
