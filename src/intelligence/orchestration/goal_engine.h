// The goals that steer the system's attention: what to monitor, investigate,
// be aware of or predict. Live goals yield influence weights other engines can
// bias their work by. No lock of its own: the owner calls it from one thread
// at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "intelligence/knowledge/provenance.h"
#include "logging/log_throttle.h"
#include "util/clock.h"

namespace velmor::intelligence {

enum class GoalType : std::uint32_t {
    MONITORING = 0,
    INVESTIGATION = 1,
    AWARENESS = 2,
    PREDICTION = 3,
};

enum class GoalSource : std::uint32_t {
    USER = 0,
    SYSTEM = 1,
    DERIVED = 2,
};

// "UNKNOWN" for a value outside the enumeration.
const char* goal_type_to_string(GoalType type);
// Exact, case-sensitive names; anything else is MONITORING.
GoalType string_to_goal_type(const std::string& name);
const char* goal_source_to_string(GoalSource source);
// "USER" and "DERIVED"; anything else is SYSTEM.
GoalSource string_to_goal_source(const std::string& name);

struct Goal {
    std::uint64_t id = 0;
    std::string objective;
    GoalType type = GoalType::MONITORING;
    std::vector<std::uint64_t> entity_ids;
    std::vector<std::uint64_t> domain_ids;
    float priority = 0.0f;  // every influence is proportional to it
    std::uint64_t created_at_ns = 0;  // wall clock
    std::uint64_t expires_at_ns = 0;  // wall clock; 0 never
    std::string context;  // carried with the record; nothing reads it
    bool is_satisfied = false;
    std::uint64_t satisfied_at_ns = 0;  // wall clock; 0 while unsatisfied
    std::vector<std::string> notes;  // carried with the record; nothing reads it
    float progress = 0.0f;  // 0 to 1
    std::vector<std::string> milestones;
    std::vector<std::string> completed_milestones;
    GoalSource source = GoalSource::SYSTEM;
    Provenance provenance;
    std::uint64_t extra_id = 0;  // carried with the record; nothing reads it
};

class GoalEngine {
public:
    using SatisfactionCheck = std::function<bool(std::uint64_t goal_id)>;

    // Bound of the goal map in a long-running daemon. A full map first lets its
    // expired goals go; when none has expired the new goal is refused.
    static constexpr std::size_t kMaxGoals = 1'000;

    explicit GoalEngine(const util::Clock& clock = util::SystemClock::instance());

    // The new goal's id; 0 (no goal) when kMaxGoals live goals fill the map,
    // with one throttled WARN.
    std::uint64_t create_goal(const Goal& goal);
    std::optional<Goal> get_goal(std::uint64_t id) const;
    std::vector<Goal> get_all_goals() const;
    std::vector<Goal> get_active_goals() const;
    std::vector<Goal> get_goals_by_type(GoalType type) const;
    // Expired: an expiry other than 0 that lies before now.
    bool is_goal_expired(const Goal& goal) const;

    void update_goal(const Goal& goal);
    void delete_goal(std::uint64_t id);

    void evaluate_goals();
    void evaluate_goal(std::uint64_t id);
    void mark_goal_satisfied(std::uint64_t id);
    bool check_goal_satisfied(std::uint64_t id) const;
    void update_goal_progress(std::uint64_t id, float progress);

    // The test evaluate_goal asks; without one goals are satisfied only by
    // mark_goal_satisfied or update_goal.
    void set_satisfaction_check(SatisfactionCheck check);

    float calculate_attention_influence(std::uint64_t entity_id, std::uint64_t domain_id) const;
    std::vector<std::uint64_t> get_relevant_goals(std::uint64_t entity_id,
                                                  std::uint64_t domain_id) const;
    float calculate_goal_relevance(std::uint64_t goal_id, std::uint64_t entity_id,
                                   std::uint64_t domain_id) const;
    float calculate_investigation_influence(std::uint64_t domain_id) const;
    float calculate_prediction_influence(std::uint64_t entity_id) const;

    void prune_expired_goals();
    void renew_goal(std::uint64_t id, std::uint64_t duration_ns);

    std::uint64_t get_goal_count() const;
    std::uint64_t get_active_goal_count() const;
    std::uint64_t get_satisfied_goal_count() const;

private:
    bool is_active(const Goal& goal, std::uint64_t now) const;

    const util::Clock* clock_;
    std::unordered_map<std::uint64_t, Goal> goals_;
    std::atomic<std::uint64_t> next_goal_id_{1};

    const float attention_weight_ = 0.3f;
    const float investigation_weight_ = 0.4f;
    const float prediction_weight_ = 0.3f;
    const float entity_match_weight_ = 0.5f;
    const float domain_match_weight_ = 0.3f;
    // Announced in the construction line only.
    const std::uint64_t evaluation_interval_ns_ = 60000000000ULL;

    SatisfactionCheck satisfaction_check_;
    LogThrottle refused_log_;
};

}  // namespace velmor::intelligence
