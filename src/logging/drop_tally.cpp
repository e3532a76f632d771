/*
 * Keeps per-kind drop counts under one mutex. Both add and due go through due_unlocked, which
 * returns the pending counts and clears them when a report is due. total_ only ever grows.
 */
#include "logging/drop_tally.h"

namespace velmor {

std::optional<DropTally::Counts> DropTally::add(const Counts& dropped, std::uint64_t now_ns) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < kKinds; ++i) {
        pending_[i] += dropped[i];
        total_[i] += dropped[i];
    }
    return due_unlocked(now_ns, false);
}

std::optional<DropTally::Counts> DropTally::due(std::uint64_t now_ns, bool now) {
    std::lock_guard lock(mutex_);
    return due_unlocked(now_ns, now);
}

DropTally::Counts DropTally::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

std::optional<DropTally::Counts> DropTally::due_unlocked(std::uint64_t now_ns, bool now) {
    if (sum(pending_) == 0) return std::nullopt;
    // The elapsed time is unsigned. With the last report at 100 and an interval of 60, a call at
    // 150 holds the counts back and one at 160 releases them.
    if (!now && reported_ && now_ns - last_report_ns_ < interval_ns_) return std::nullopt;
    reported_ = true;
    last_report_ns_ = now_ns;
    const Counts out = pending_;
    pending_ = {};
    return out;
}

}  // namespace velmor
