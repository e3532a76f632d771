// Goals and the influence weights drawn from them; see the header.
#include "intelligence/orchestration/goal_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "logging/logging.h"
#include "util/checked_number.h"
#include "util/fixed_number.h"
#include "util/json_escape.h"

namespace velmor::intelligence {

namespace {

constexpr const char* kGoalComponent = "GoalEngine";
// Twenty-four hours in nanoseconds (86,400 s × 10^9). create_goal adds it to the creation time of
// any goal that arrives with expires_at_ns 0.
constexpr std::uint64_t kGoalLifetimeNs = 86400000000000ULL;

// A linear scan. The influence methods call it for every goal, so their cost grows with the number
// of goals times the length of the id lists.
bool ge_contains(const std::vector<std::uint64_t>& ids, std::uint64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void ge_log_info(const std::string& text) { Logger::log(LogLevel::INFO, kGoalComponent, text); }

}  // namespace

const char* goal_type_to_string(GoalType type) {
    switch (type) {
        case GoalType::MONITORING: return "MONITORING";
        case GoalType::INVESTIGATION: return "INVESTIGATION";
        case GoalType::AWARENESS: return "AWARENESS";
        case GoalType::PREDICTION: return "PREDICTION";
    }
    return "UNKNOWN";
}

GoalType string_to_goal_type(const std::string& name) {
    if (name == "INVESTIGATION") return GoalType::INVESTIGATION;
    if (name == "AWARENESS") return GoalType::AWARENESS;
    if (name == "PREDICTION") return GoalType::PREDICTION;
    return GoalType::MONITORING;
}

const char* goal_source_to_string(GoalSource source) {
    switch (source) {
        case GoalSource::USER: return "USER";
        case GoalSource::SYSTEM: return "SYSTEM";
        case GoalSource::DERIVED: return "DERIVED";
    }
    return "UNKNOWN";
}

GoalSource string_to_goal_source(const std::string& name) {
    if (name == "USER") return GoalSource::USER;
    if (name == "DERIVED") return GoalSource::DERIVED;
    return GoalSource::SYSTEM;
}

// Only the clock's address is kept, so the clock must outlive the engine. refused_log_ throttles
// the capacity warning against that same clock.
GoalEngine::GoalEngine(const util::Clock& clock)
    : clock_(&clock), refused_log_(LogThrottle::kDefaultIntervalNs, &clock) {
    // Whole seconds, rounded down: the 60,000,000,000 ns interval prints as 60s.
    ge_log_info("Initialized with evaluation interval: " + std::to_string(evaluation_interval_ns_ / 1000000000ULL) +
             "s");
}

std::uint64_t GoalEngine::create_goal(const Goal& goal) {
    // Pruning runs only once the map is full, so expired goals otherwise stay until
    // prune_expired_goals is called. Example: 1,000 goals with 3 expired drop to 997, and the new
    // goal is accepted.
    if (goals_.size() >= kMaxGoals) prune_expired_goals();
    if (goals_.size() >= kMaxGoals) {
        refused_log_.log(LogLevel::WARN, kGoalComponent,
                         "Goal refused: " + std::to_string(kMaxGoals) +
                             " live goals already held (delete or let some expire): " + util::log_safe(goal.objective));
        return 0;
    }
    Goal g = goal;
    // The caller's id is ignored. Ids come from a counter that starts at 1, so 0 is never issued
    // and can stand for refusal.
    g.id = next_goal_id_.fetch_add(1);
    // A zero creation time means now. The default expiry counts from whichever creation time is
    // kept, so a backdated goal keeps its backdated lifetime.
    if (g.created_at_ns == 0) g.created_at_ns = clock_->now_ns();
    if (g.expires_at_ns == 0) g.expires_at_ns = util::saturating_add(g.created_at_ns, kGoalLifetimeNs);
    // A new goal always starts unsatisfied with zero progress, whatever the caller passed.
    g.is_satisfied = false;
    g.satisfied_at_ns = 0;
    g.progress = 0.0f;
    g.priority = util::finite_or_zero(g.priority);
    const std::uint64_t id = g.id;
    ge_log_info("Created goal " + std::to_string(id) + " (" + goal_type_to_string(g.type) +
             "): " + util::log_safe(g.objective));
    goals_[id] = std::move(g);
    return id;
}

// The result is a copy; changes to it reach the engine only through update_goal.
std::optional<Goal> GoalEngine::get_goal(std::uint64_t id) const {
    auto it = goals_.find(id);
    if (it == goals_.end()) return std::nullopt;
    return it->second;
}

std::vector<Goal> GoalEngine::get_all_goals() const {
    std::vector<Goal> out;
    out.reserve(goals_.size());
    for (const auto& [id, g] : goals_) out.push_back(g);
    return out;
}

std::vector<Goal> GoalEngine::get_active_goals() const {
    // Read once, so every goal is judged against the same instant.
    const std::uint64_t now = clock_->now_ns();
    std::vector<Goal> out;
    for (const auto& [id, g] : goals_) {
        if (is_active(g, now)) out.push_back(g);
    }
    return out;
}

std::vector<Goal> GoalEngine::get_goals_by_type(GoalType type) const {
    std::vector<Goal> out;
    for (const auto& [id, g] : goals_) {
        if (g.type == type) out.push_back(g);
    }
    return out;
}

// A goal whose expiry equals now is neither expired here nor inactive in is_active; it counts as
// expired one nanosecond later.
bool GoalEngine::is_goal_expired(const Goal& goal) const {
    return goal.expires_at_ns != 0 && goal.expires_at_ns < clock_->now_ns();
}

// Satisfied goals are inactive even before they expire, so they drop out of get_relevant_goals and
// every influence sum.
bool GoalEngine::is_active(const Goal& goal, std::uint64_t now) const {
    return !goal.is_satisfied && (goal.expires_at_ns == 0 || goal.expires_at_ns >= now);
}

// The caller's record replaces the stored one wholesale, including is_satisfied, the timestamps
// and the id lists. An id that is not held is ignored, not added.
void GoalEngine::update_goal(const Goal& goal) {
    auto it = goals_.find(goal.id);
    if (it == goals_.end()) return;
    it->second = goal;
    it->second.priority = util::finite_or_zero(goal.priority);
    it->second.progress = util::finite_or_zero(goal.progress);
    ge_log_info("Updated goal " + std::to_string(goal.id));
}

void GoalEngine::delete_goal(std::uint64_t id) {
    if (goals_.erase(id) == 0) return;
    ge_log_info("Deleted goal " + std::to_string(id));
}

void GoalEngine::set_satisfaction_check(SatisfactionCheck check) { satisfaction_check_ = std::move(check); }

// Satisfied and expired goals are never tested again. A check that returns true marks the goal
// satisfied at the current time.
void GoalEngine::evaluate_goal(std::uint64_t id) {
    if (!satisfaction_check_) return;
    auto it = goals_.find(id);
    if (it == goals_.end() || it->second.is_satisfied || is_goal_expired(it->second)) return;
    if (satisfaction_check_(id)) mark_goal_satisfied(id);
}

void GoalEngine::evaluate_goals() {
    if (!satisfaction_check_) return;
    // Ids first: the test is outside code and may create or delete goals,
    // which would invalidate a walk over the map itself.
    std::vector<std::uint64_t> ids;
    ids.reserve(goals_.size());
    for (const auto& [id, g] : goals_) ids.push_back(id);
    // evaluate_goal looks each id up again, so goals the check deletes during the walk are
    // skipped.
    for (auto id : ids) evaluate_goal(id);
}

// This also applies to expired goals. On a goal already satisfied it moves satisfied_at_ns forward
// to now.
void GoalEngine::mark_goal_satisfied(std::uint64_t id) {
    auto it = goals_.find(id);
    if (it == goals_.end()) return;
    auto& g = it->second;
    g.is_satisfied = true;
    g.satisfied_at_ns = clock_->now_ns();
    g.progress = 1.0f;
    ge_log_info("Marked goal " + std::to_string(id) + " as satisfied: " + util::log_safe(g.objective));
}

bool GoalEngine::check_goal_satisfied(std::uint64_t id) const {
    auto it = goals_.find(id);
    return it != goals_.end() && it->second.is_satisfied;
}

void GoalEngine::update_goal_progress(std::uint64_t id, float progress) {
    // NaN is dropped because std::clamp cannot order it. Infinities clamp to 0 or 1, and 1.7
    // becomes 1.0.
    if (std::isnan(progress)) return;
    auto it = goals_.find(id);
    if (it == goals_.end()) return;
    it->second.progress = std::clamp(progress, 0.0f, 1.0f);
    ge_log_info("Updated goal " + std::to_string(id) + " progress to " +
             util::fixed_number(it->second.progress, 6));
}

// A match on either the entity or the domain is enough. The order of ids follows the unordered map
// and is not stable.
std::vector<std::uint64_t> GoalEngine::get_relevant_goals(std::uint64_t entity_id,
                                                          std::uint64_t domain_id) const {
    const std::uint64_t now = clock_->now_ns();
    std::vector<std::uint64_t> out;
    for (const auto& [id, g] : goals_) {
        if (is_active(g, now) && (ge_contains(g.entity_ids, entity_id) || ge_contains(g.domain_ids, domain_id))) {
            out.push_back(id);
        }
    }
    return out;
}

// Does not test whether the goal is active. With weights 0.5 and 0.3, a goal matching both ids
// scores 0.8 and an entity-only match scores 0.5, so these weights alone never reach the cap.
float GoalEngine::calculate_goal_relevance(std::uint64_t goal_id, std::uint64_t entity_id,
                                           std::uint64_t domain_id) const {
    auto it = goals_.find(goal_id);
    if (it == goals_.end()) return 0.0f;
    float relevance = 0.0f;
    if (ge_contains(it->second.entity_ids, entity_id)) relevance += entity_match_weight_;
    if (ge_contains(it->second.domain_ids, domain_id)) relevance += domain_match_weight_;
    return std::min(relevance, 1.0f);
}

// Each relevant goal adds relevance × priority × 0.3, with one rounding through std::fma. Example:
// a priority-1 goal matching both ids adds 0.8 × 1 × 0.3 = 0.24, so five such goals give 1.2,
// capped to 1. Only the top is capped, so negative priorities can pull the sum below 0.
float GoalEngine::calculate_attention_influence(std::uint64_t entity_id, std::uint64_t domain_id) const {
    float sum = 0.0f;
    for (auto id : get_relevant_goals(entity_id, domain_id)) {
        const Goal& g = goals_.at(id);
        if (g.is_satisfied) continue;
        sum = std::fma(calculate_goal_relevance(id, entity_id, domain_id) * g.priority, attention_weight_, sum);
    }
    return std::min(sum, 1.0f);
}

// Only domain matches count, at weight 0.4: two active goals of priority 0.5 give 0.4.
float GoalEngine::calculate_investigation_influence(std::uint64_t domain_id) const {
    const std::uint64_t now = clock_->now_ns();
    float sum = 0.0f;
    for (const auto& [id, g] : goals_) {
        if (is_active(g, now) && ge_contains(g.domain_ids, domain_id)) sum += g.priority * investigation_weight_;
    }
    return std::min(sum, 1.0f);
}

// Only entity matches count, at weight 0.3. No influence method looks at the goal's type.
float GoalEngine::calculate_prediction_influence(std::uint64_t entity_id) const {
    const std::uint64_t now = clock_->now_ns();
    float sum = 0.0f;
    for (const auto& [id, g] : goals_) {
        if (is_active(g, now) && ge_contains(g.entity_ids, entity_id)) sum += g.priority * prediction_weight_;
    }
    return std::min(sum, 1.0f);
}

void GoalEngine::prune_expired_goals() {
    // Ids are gathered first because delete_goal erases from goals_, which would break a range-for
    // still walking the map.
    std::vector<std::uint64_t> expired;
    for (const auto& [id, g] : goals_) {
        if (is_goal_expired(g)) expired.push_back(id);
    }
    for (auto id : expired) delete_goal(id);
    if (!expired.empty()) ge_log_info("Pruned " + std::to_string(expired.size()) + " expired goals");
}

// The new expiry counts from now, not from the old expiry. Satisfaction is cleared but progress is
// kept, so a renewed goal that was satisfied still shows progress 1. A duration of 0 keeps it
// active only through the current nanosecond.
void GoalEngine::renew_goal(std::uint64_t id, std::uint64_t duration_ns) {
    auto it = goals_.find(id);
    if (it == goals_.end()) return;
    auto& g = it->second;
    g.expires_at_ns = util::saturating_add(clock_->now_ns(), duration_ns);
    g.is_satisfied = false;
    g.satisfied_at_ns = 0;
    // Rounded down: a duration of 1.5 × 10^9 ns logs as 1 second.
    ge_log_info("Renewed goal " + std::to_string(id) + " for " + std::to_string(duration_ns / 1000000000ULL) +
             " seconds");
}

std::uint64_t GoalEngine::get_goal_count() const { return goals_.size(); }

std::uint64_t GoalEngine::get_active_goal_count() const {
    const std::uint64_t now = clock_->now_ns();
    return static_cast<std::uint64_t>(
        std::count_if(goals_.begin(), goals_.end(), [&](const auto& e) { return is_active(e.second, now); }));
}

std::uint64_t GoalEngine::get_satisfied_goal_count() const {
    return static_cast<std::uint64_t>(
        std::count_if(goals_.begin(), goals_.end(), [](const auto& e) { return e.second.is_satisfied; }));
}

}  // namespace velmor::intelligence
