// The process-wide set of beliefs formed from strong, well-supported patterns
// of the pattern engine: each states what a pattern showed, grows more stable
// with reinforcement and can be checked against the others for conflicts and
// relatedness. The orchestrator feeds it patterns and reads its coherence.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "reasoning/belief_decay_system.h"
#include "reasoning/pattern.h"
#include "util/clock.h"

namespace velmor::event_bus {
class EventBus;
}

namespace velmor::reasoning {

// Level 3 beliefs are the core beliefs.
enum class BeliefStability : std::uint8_t { TENTATIVE = 0, FORMING = 1, ESTABLISHED = 2, CORE = 3 };

struct Belief {
    std::string id;
    std::string source_pattern_id;
    std::string statement;
    float confidence = 0.0f;
    BeliefStability stability = BeliefStability::TENTATIVE;
    BeliefTime formed_at{};
    BeliefTime last_reinforced{};
    std::uint64_t reinforcement_count = 0;
    std::vector<std::string> supporting_pattern_ids;
    std::map<std::string, std::string> metadata;
};

class BeliefModel {
public:
    static BeliefModel& get_instance();

    explicit BeliefModel(const util::Clock& clock = util::SystemClock::instance());
    ~BeliefModel();

    BeliefModel(const BeliefModel&) = delete;
    BeliefModel& operator=(const BeliefModel&) = delete;

    void integrate_patterns(const std::vector<Pattern>& patterns);
    void integrate_pattern(const Pattern& pattern);
    bool should_form_belief(const Pattern& pattern) const;
    BeliefStability calculate_stability(const Pattern& pattern) const;

    // A new belief, not stored; its id is one no stored belief has.
    Belief form_belief_from_pattern(const Pattern& pattern);
    void add_belief(const Belief& belief);
    void remove_belief(const std::string& id);
    void remove_pattern_support(const std::string& pattern_id);
    // A non-finite amount counts as 0.
    void reinforce_belief(const std::string& id, float amount);

    Belief get_belief(const std::string& id) const;
    std::vector<Belief> get_all_beliefs() const;
    std::vector<Belief> get_beliefs_by_stability(BeliefStability stability) const;
    std::vector<Belief> get_core_beliefs() const;
    std::vector<Belief> get_beliefs_from_pattern(const std::string& pattern_id) const;
    std::vector<std::string> get_patterns_for_belief(const std::string& id) const;
    std::size_t get_belief_count() const;

    void update_belief_stability(const std::string& id, BeliefStability stability);
    void merge_beliefs(const std::string& keep_id, const std::string& merge_id);

    std::vector<Belief> get_conflicting_beliefs(const Belief& belief) const;
    std::vector<Belief> get_related_beliefs(const Belief& belief) const;
    float calculate_belief_coherence() const;

    void set_decay_system(BeliefDecaySystem* decay_system);
    void set_event_bus(event_bus::EventBus* bus);
    void enable_auto_decay(bool enable);
    void enable_formation_notifications(bool enable);
    void set_min_pattern_confidence(float value);
    void set_min_pattern_support(float value);
    void set_stability_threshold(BeliefStability threshold);

    std::uint64_t get_total_patterns_integrated() const { return total_patterns_integrated_.load(); }
    std::uint64_t get_total_beliefs_formed() const { return total_beliefs_formed_.load(); }

private:
    // The helpers below run with mutex_ held: an operation that performs
    // another's steps does so within its own hold of the mutex.
    BeliefTime now() const;
    std::string generate_belief_id() const;
    Belief form_belief_locked(const Pattern& pattern) const;
    void reinforce_locked(Belief& belief, float amount);
    void remove_belief_locked(std::map<std::string, Belief>::iterator it);

    // Publishing happens after mutex_ is released, so a subscriber on a
    // synchronous bus may call back into the model.
    void publish_formation(const Belief& belief, const std::string& pattern_id, event_bus::EventBus* bus);

    const util::Clock& clock_;

    mutable std::mutex mutex_;
    std::map<std::string, Belief> beliefs_;
    std::map<std::string, std::vector<std::string>> pattern_beliefs_;
    BeliefDecaySystem* decay_system_ = nullptr;
    event_bus::EventBus* event_bus_ = nullptr;
    bool formation_notifications_ = false;
    bool auto_decay_ = false;
    float min_pattern_confidence_ = 0.7f;
    float min_pattern_support_ = 0.5f;
    BeliefStability stability_threshold_ = BeliefStability::FORMING;  // stored, consulted by nothing

    std::atomic<std::uint64_t> total_patterns_integrated_{0};
    std::atomic<std::uint64_t> total_beliefs_formed_{0};
};

}  // namespace velmor::reasoning
