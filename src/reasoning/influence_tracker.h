// Influence score per entity, raised and lowered as edges come and go; a change
// of at least 0.1 is announced on the bus. Guarded by its own reader/writer lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <unordered_map>

#include "event_bus/event_bus.h"
#include "util/clock.h"

namespace velmor::reasoning {

class InfluenceTracker {
public:
    explicit InfluenceTracker(event_bus::EventBus& bus,
                              const util::Clock& clock = util::SystemClock::instance())
        : bus_(bus), clock_(clock) {}
    ~InfluenceTracker() { stop(); }
    InfluenceTracker(const InfluenceTracker&) = delete;
    InfluenceTracker& operator=(const InfluenceTracker&) = delete;

    void start();
    void stop();
    bool is_running() const { return running_.load(); }

    float get_influence_score(std::uint64_t entity_id) const;
    std::map<std::uint64_t, float> get_influence_scores() const;

    void on_edge_added(std::uint64_t source_id, std::uint64_t target_id, float weight);
    void on_edge_removed(std::uint64_t source_id, std::uint64_t target_id);
    void publish_if_significant_change(std::uint64_t entity_id, float old_value, float new_value);

private:
    event_bus::EventBus& bus_;
    const util::Clock& clock_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::uint64_t, float> influence_;
    std::atomic<bool> running_{false};
};

}  // namespace velmor::reasoning
