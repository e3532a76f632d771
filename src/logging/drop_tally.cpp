#include "logging/drop_tally.h"

namespace velmor {

std::optional<DropTally::Counts> DropTally::add(const Counts& dropped, std::uint64_t now_ns) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < kKinds; ++i) {
        pending_[i] += dropped[i];
        total_[i] += dropped[i];
    }
    if (sum(pending_) == 0) return std::nullopt;
    if (reported_ && now_ns - last_report_ns_ < interval_ns_) return std::nullopt;
    return take_unlocked(now_ns);
}

std::optional<DropTally::Counts> DropTally::due(std::uint64_t now_ns, bool now) {
    std::lock_guard lock(mutex_);
    if (sum(pending_) == 0) return std::nullopt;
    if (!now && reported_ && now_ns - last_report_ns_ < interval_ns_) return std::nullopt;
    return take_unlocked(now_ns);
}

DropTally::Counts DropTally::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

std::optional<DropTally::Counts> DropTally::take_unlocked(std::uint64_t now_ns) {
    reported_ = true;
    last_report_ns_ = now_ns;
    const Counts out = pending_;
    pending_ = {};
    return out;
}

}  // namespace velmor
