// Per-kind event times over a fixed five-minute window and their smoothed rate.
// Every held timestamp lies inside the window once the ring is cleaned, so the
// rate is the ring's size: recording costs the same however busy a kind is.

#include "perception/rarity_tracker.h"

#include <functional>

namespace velmor::attention {

std::size_t CategoryOperationKeyHash::operator()(const CategoryOperationKey& key) const {
    const std::size_t h = std::hash<std::string>{}(key.operation);
    return h ^ (static_cast<std::size_t>(key.category) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

RarityTracker::RarityTracker(const util::Clock& clock) : clock_(clock) {
    rings_.max_load_factor(1.0f);
}

void RarityTracker::record_event(const normalization::UnifiedEvent& event) {
    CategoryOperationKey key{event.get_category(), event.get_operation()};
    std::lock_guard lock(mutex_);
    TimestampRing& ring = rings_[std::move(key)];
    ring.timestamps.push_back(clock_.now_ns());
    ++ring.total_observations;
    cleanup_old_timestamps(ring);
    update_ewma_baseline(ring);
}

void RarityTracker::cleanup_old_timestamps(TimestampRing& ring) const {
    const std::uint64_t now = clock_.now_ns();
    // Floors at the epoch: a clock read below five minutes keeps everything.
    const std::uint64_t cutoff = now > kWindowNs ? now - kWindowNs : 0;
    while (!ring.timestamps.empty() && ring.timestamps.front() < cutoff) ring.timestamps.pop_front();
}

void RarityTracker::update_ewma_baseline(TimestampRing& ring) const {
    // After the cleanup every held timestamp is at or after now − 300 s, so
    // the count in the window is the ring's size. (A clock stepped back can
    // leave a stale time behind a fresher one; it goes when the front moves
    // past it, which is the ring's order of arrival.)
    const float rate = static_cast<float>(ring.timestamps.size()) / 300.0f;
    if (ring.ewma_baseline == 0.0f) {
        ring.ewma_baseline = rate;
    } else {
        ring.ewma_baseline = 0.1f * rate + 0.9f * ring.ewma_baseline;
    }
}

float RarityTracker::get_rarity_score(normalization::SemanticCategory category,
                                      const std::string& operation) const {
    return rarity_and_count(category, operation).first;
}

std::uint64_t RarityTracker::get_observation_count(normalization::SemanticCategory category,
                                                   const std::string& operation) const {
    return rarity_and_count(category, operation).second;
}

std::pair<float, std::uint64_t> RarityTracker::rarity_and_count(normalization::SemanticCategory category,
                                                                const std::string& operation) const {
    std::lock_guard lock(mutex_);
    auto it = rings_.find(CategoryOperationKey{category, operation});
    if (it == rings_.end()) return {0.5f, 0};
    const TimestampRing& ring = it->second;
    if (ring.total_observations < 100 || ring.timestamps.empty()) return {0.5f, ring.total_observations};
    if (ring.ewma_baseline == 0.0f) return {1.0f, ring.total_observations};
    const std::uint64_t oldest = ring.timestamps.front();
    const std::uint64_t newest = ring.timestamps.back();
    // Equal times, or a newest time behind the oldest (a clock stepped back),
    // span one second rather than none or a wrapped one.
    const double span_s = newest > oldest ? static_cast<double>(newest - oldest) / 1e9 : 1.0;
    const double current_rate = static_cast<double>(ring.timestamps.size()) / span_s;
    const float rarity = static_cast<float>(1.0 / (current_rate / ring.ewma_baseline + 1.0));
    return {rarity, ring.total_observations};
}

}  // namespace velmor::attention
