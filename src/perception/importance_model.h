// Importance of entities for the attention priority scores: what was set by
// hand, decaying over time, 0.5 for anything unknown.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

namespace velmor::attention {

class ImportanceModel {
public:
    float calculate_entity_importance(std::uint64_t entity_id) const;
    float calculate_relationship_importance(std::uint64_t relationship_id) const;
    void set_manual_importance(std::uint64_t entity_id, float importance);
    // Every stored value times 0.95, never below 0.1; the argument is unused.
    void decay_importance_over_time(std::uint64_t now_ns);

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::uint64_t, float> importances_;
};

}  // namespace velmor::attention
