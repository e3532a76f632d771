// How unusual a kind of event (category and operation) is right now against
// its own smoothed rate over the last five minutes, and how often it was ever
// seen. Used by the attention engine's handler and its scoring operations,
// which may run on other threads: one mutex guards the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "normalization/unified_event.h"
#include "util/clock.h"

namespace velmor::attention {

struct CategoryOperationKey {
    normalization::SemanticCategory category = normalization::SemanticCategory::ProcessSpawn;
    std::string operation;
    bool operator==(const CategoryOperationKey& other) const {
        return category == other.category && operation == other.operation;
    }
};

struct CategoryOperationKeyHash {
    std::size_t operator()(const CategoryOperationKey& key) const;
};

class RarityTracker {
public:
    struct TimestampRing {
        std::deque<std::uint64_t> timestamps;  // wall-clock ns, oldest first
        float ewma_baseline = 0.0f;            // events per second
        std::uint64_t total_observations = 0;
    };

    static constexpr std::uint64_t kWindowNs = 300'000'000'000ULL;

    explicit RarityTracker(const util::Clock& clock = util::SystemClock::instance());

    void record_event(const normalization::UnifiedEvent& event);
    float get_rarity_score(normalization::SemanticCategory category, const std::string& operation) const;
    std::uint64_t get_observation_count(normalization::SemanticCategory category, const std::string& operation) const;
    // Both answers from one look-up under one lock, for the engine's per-event path.
    std::pair<float, std::uint64_t> rarity_and_count(normalization::SemanticCategory category,
                                                     const std::string& operation) const;

    // Caller holds the mutex (record_event does).
    void cleanup_old_timestamps(TimestampRing& ring) const;
    void update_ewma_baseline(TimestampRing& ring) const;

private:
    const util::Clock& clock_;
    mutable std::mutex mutex_;
    std::unordered_map<CategoryOperationKey, TimestampRing, CategoryOperationKeyHash> rings_;
};

}  // namespace velmor::attention
