/*
 * Keeps a running influence score per source entity. Each added edge adds its weight, and each
 * removal subtracts 1 with a floor of 0. A change of at least 0.1 is published as an
 * InfluenceChangeEvent stamped with the clock's time. Reads take the shared lock and updates take
 * the exclusive one, and an update publishes only after its lock is released. start and stop only
 * flip the running flag and log.
 */
#include "reasoning/influence_tracker.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "logging/logging.h"
#include "reasoning/reasoning_events.h"

namespace velmor::reasoning {

void InfluenceTracker::start() {
    // exchange returns the previous value, so only a real transition logs and repeated starts stay
    // silent.
    if (!running_.exchange(true)) Logger::log(LogLevel::INFO, "InfluenceTracker", "Started");
}

void InfluenceTracker::stop() {
    if (running_.exchange(false)) Logger::log(LogLevel::INFO, "InfluenceTracker", "Stopped");
}

float InfluenceTracker::get_influence_score(std::uint64_t entity_id) const {
    std::shared_lock lock(mutex_);
    auto it = influence_.find(entity_id);
    // An unknown entity reads as 0 without adding an entry.
    return it == influence_.end() ? 0.0f : it->second;
}

std::map<std::uint64_t, float> InfluenceTracker::get_influence_scores() const {
    std::shared_lock lock(mutex_);
    // Copying into a std::map returns the scores ordered by entity id.
    return std::map<std::uint64_t, float>(influence_.begin(), influence_.end());
}

void InfluenceTracker::on_edge_added(std::uint64_t source_id, std::uint64_t /*target_id*/, float weight) {
    float old_value = 0.0f, new_value = 0.0f;
    {
        std::unique_lock lock(mutex_);
        // operator[] creates a 0 entry for a source not seen before.
        float& v = influence_[source_id];
        old_value = v;
        v += weight;
        new_value = v;
    }
    publish_if_significant_change(source_id, old_value, new_value);
}

void InfluenceTracker::on_edge_removed(std::uint64_t source_id, std::uint64_t /*target_id*/) {
    float old_value = 0.0f, new_value = 0.0f;
    {
        std::unique_lock lock(mutex_);
        float& v = influence_[source_id];
        old_value = v;
        // A removal lowers the score by 1 whatever the edge's weight was. For example, 0.4 becomes
        // 0, a change of 0.4, which is published.
        v = std::max(v - 1.0f, 0.0f);
        new_value = v;
    }
    publish_if_significant_change(source_id, old_value, new_value);
}

void InfluenceTracker::publish_if_significant_change(std::uint64_t entity_id, float old_value, float new_value) {
    // Compared in double so that 0.5 → 0.6, a change of exactly 0.1, counts.
    if (std::fabs(static_cast<double>(new_value) - static_cast<double>(old_value)) < 0.1 - 1e-7) return;
    bus_.publish(std::make_unique<InfluenceChangeEvent>(entity_id, old_value, new_value, clock_.now_ns()));
}

}  // namespace velmor::reasoning
