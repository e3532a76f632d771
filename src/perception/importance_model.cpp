// Importance of entities for the attention priority scores. A value set by
// hand fades with every decay step towards a floor, so an entity marked
// important once never drops out of the weighing entirely.
#include "perception/importance_model.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include "logging/logging.h"

namespace velmor::attention {

namespace importance_detail {
constexpr float kUnknownImportance = 0.5f;
constexpr float kDecayFactor = 0.95f;
constexpr float kDecayFloor = 0.1f;
}  // namespace importance_detail

float ImportanceModel::calculate_entity_importance(std::uint64_t entity_id) const {
    std::shared_lock lock(mutex_);
    auto it = importances_.find(entity_id);
    return it == importances_.end() ? importance_detail::kUnknownImportance : it->second;
}

float ImportanceModel::calculate_relationship_importance(std::uint64_t /*relationship_id*/) const {
    return importance_detail::kUnknownImportance;
}

void ImportanceModel::set_manual_importance(std::uint64_t entity_id, float importance) {
    // A NaN or infinite importance would make every score of the entity NaN or
    // infinite: the priority queue could no longer order it and the history
    // file would hold "null" where a number must be.
    if (!std::isfinite(importance)) {
        Logger::log(LogLevel::WARN, "ImportanceModel",
                    "Ignoring non-finite importance for entity " + std::to_string(entity_id));
        return;
    }
    std::unique_lock lock(mutex_);
    importances_[entity_id] = importance;
}

void ImportanceModel::decay_importance_over_time(std::uint64_t /*now_ns*/) {
    std::unique_lock lock(mutex_);
    for (auto& [id, value] : importances_) {
        value = std::max(value * importance_detail::kDecayFactor, importance_detail::kDecayFloor);
    }
}

}  // namespace velmor::attention
