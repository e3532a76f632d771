// The system's record of how its own learning goes: changes of learning
// strategies with their measured effect, and a journal of learning moments that
// the orchestrator's phases add to. Both live in memory, bounded; Mirror Lens
// reads the effectiveness and the event count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/clock.h"

namespace velmor::intelligence {

class DecisionCoach;
class UncertaintyManager;

enum class LearningStrategy : std::uint8_t {
    CONFIDENCE_PROPAGATION = 0,
    DECAY_RATE = 1,
    EVIDENCE_WEIGHTING = 2,
    UNCERTAINTY_MODEL = 3,
    PATTERN_THRESHOLD = 4,
    INVESTIGATION_PRIORITY = 5,
};

// "CONFIDENCE_PROPAGATION" … "INVESTIGATION_PRIORITY"; "UNKNOWN" otherwise.
const char* learning_strategy_to_string(LearningStrategy strategy);

struct StrategyRecord {
    std::uint64_t id = 0;  // assigned by the engine
    LearningStrategy strategy = LearningStrategy::CONFIDENCE_PROPAGATION;
    std::string parameter;
    double old_value = 0.0;
    double new_value = 0.0;
    std::string reason;
    double accuracy_change = 0.0;
    double secondary_effect = 0.0;
    std::uint64_t decisions_evaluated = 0;
    bool reverted = false;
    std::uint64_t changed_at_ns = 0;    // wall clock; 0 from the caller means now
    std::uint64_t evaluated_at_ns = 0;  // wall clock; 0 means not evaluated
};

struct MetaLearningEvent {
    std::uint64_t id = 0;  // assigned by the engine
    std::string event_type;
    std::string description;
    double effect = 0.0;  // a positive effect counts towards the learning rate
    std::uint64_t timestamp_ns = 0;  // wall clock; 0 from the caller means now
    std::string context;
    std::vector<std::uint64_t> related_ids;
};

struct LearningQualityMetrics {
    double mean_accuracy_change = 0.0;
    double learning_rate = 0.0;
    double stability = 0.0;
    double coverage = 0.0;
    std::uint64_t total_strategies = 0;
    std::uint64_t reverted_strategies = 0;
    std::uint64_t total_events = 0;
};

class MetaLearningEngine {
public:
    // Each history keeps at most this many entries; the oldest (lowest id) leave first.
    static constexpr std::size_t kMaxStrategyRecords = 10000;
    static constexpr std::size_t kMaxEvents = 10000;

    struct ParameterRecommendation {
        LearningStrategy strategy = LearningStrategy::CONFIDENCE_PROPAGATION;
        std::string parameter;
        double current_value = 0.0;
        double suggested_value = 0.0;
        std::string reason;
        double confidence = 0.0;
    };

    explicit MetaLearningEngine(const util::Clock& clock = util::SystemClock::instance());
    MetaLearningEngine(const MetaLearningEngine&) = delete;
    MetaLearningEngine& operator=(const MetaLearningEngine&) = delete;

    // Held, never consulted.
    void set_decision_coach(DecisionCoach* coach);
    void set_uncertainty_manager(UncertaintyManager* manager);

    std::uint64_t record_strategy_change(StrategyRecord record);
    void evaluate_strategy(std::uint64_t id, double accuracy_change, double secondary_effect,
                           std::size_t decisions_evaluated);
    void revert_strategy(std::uint64_t id);
    std::vector<StrategyRecord> get_strategy_history(LearningStrategy strategy) const;
    std::vector<StrategyRecord> get_most_effective(std::size_t n) const;

    std::uint64_t record_event(MetaLearningEvent event);
    std::vector<MetaLearningEvent> get_recent_events(std::size_t n) const;

    LearningQualityMetrics get_quality_metrics() const;
    double calculate_stability() const;
    double calculate_learning_rate() const;
    std::vector<ParameterRecommendation> get_recommendations() const;
    double get_learning_effectiveness() const;
    std::string get_weakest_area() const;
    std::string get_learning_narrative() const;
    static std::string build_narrative(const LearningQualityMetrics& metrics);

    std::uint64_t get_strategy_count() const;
    std::uint64_t get_event_count() const;

private:
    // Callers hold mutex_ (shared suffices).
    double stability_locked() const;
    double learning_rate_locked() const;
    // Callers hold mutex_ exclusively. Returns the event's new id.
    std::uint64_t add_event_locked(MetaLearningEvent event);

    const util::Clock* clock_;
    mutable std::shared_mutex mutex_;
    DecisionCoach* decision_coach_ = nullptr;
    UncertaintyManager* uncertainty_manager_ = nullptr;
    // Keyed by id, which rises with each entry, so the first is the oldest.
    std::map<std::uint64_t, StrategyRecord> strategies_;
    std::map<std::uint64_t, MetaLearningEvent> events_;
    std::atomic<std::uint64_t> next_strategy_id_{1};
    std::atomic<std::uint64_t> next_event_id_{1};
};

}  // namespace velmor::intelligence
