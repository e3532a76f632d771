// Lets the confidence of tracked beliefs fade with the time since their last
// reinforcement, never below a floor, and raises it again on reinforcement.
// The belief model hands it beliefs and reinforcements; the orchestrator's
// cycle (and, when started, its own thread) applies the decay.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.h"

namespace velmor::event_bus {
class EventBus;
}

namespace velmor::reasoning {

using BeliefTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

enum class DecayStrategy : std::uint8_t { LINEAR = 0, EXPONENTIAL = 1, STEP = 2, PROPORTIONAL = 3 };

struct DecayConfig {
    DecayStrategy strategy = DecayStrategy::EXPONENTIAL;
    std::uint64_t interval_ms = 3600000;  // one decay interval
    float decay_rate = 0.1f;
    float min_confidence = 0.1f;       // the floor
    float reinforcement_boost = 0.2f;  // for a reinforcement that names no positive amount
};

struct BeliefInfo {
    std::string belief_id;
    std::string belief_type;
    float initial_confidence = 0.0f;
    float current_confidence = 0.0f;
    BeliefTime created_at{};
    BeliefTime last_reinforced{};
    std::uint64_t reinforcement_count = 0;
    std::map<std::string, std::string> metadata;
};

class BeliefDecaySystem {
public:
    static BeliefDecaySystem& get_instance();

    explicit BeliefDecaySystem(const util::Clock& clock = util::SystemClock::instance());
    ~BeliefDecaySystem();

    BeliefDecaySystem(const BeliefDecaySystem&) = delete;
    BeliefDecaySystem& operator=(const BeliefDecaySystem&) = delete;

    void add_belief(const BeliefInfo& info);
    void remove_belief(const std::string& id);
    BeliefInfo get_belief(const std::string& id) const;
    std::vector<BeliefInfo> get_all_beliefs() const;
    std::vector<BeliefInfo> get_beliefs_by_type(const std::string& type) const;
    std::size_t get_belief_count() const;

    // An amount of 0 or less (or not a number) means the configured boost.
    void reinforce_belief(const std::string& id, float amount);
    void reinforce_belief_batch(const std::vector<std::string>& ids);

    void apply_decay();
    void apply_decay_to_belief(const std::string& id);
    void apply_decay_to_type(const std::string& type);
    // What a decay step would give the record now. A tracked id decays from
    // the confidence it had at its last reinforcement; any other record from
    // its current confidence.
    float apply_decay_strategy(const BeliefInfo& info) const;

    std::vector<BeliefInfo> get_decayed_beliefs(float threshold) const;
    std::vector<BeliefInfo> get_stale_beliefs(std::chrono::milliseconds age) const;
    float calculate_average_confidence() const;

    void set_decay_config(const DecayConfig& config);
    DecayConfig get_decay_config() const;
    void set_event_bus(event_bus::EventBus* bus);
    void enable_decay_notifications(bool enable);

    // An interval of 0 or less waits one second between passes.
    void start_auto_decay(std::chrono::milliseconds interval);
    void stop_auto_decay();
    bool is_auto_decay_running() const { return auto_decay_running_.load(); }

    std::uint64_t get_total_decays_applied() const { return total_decays_applied_.load(); }
    std::uint64_t get_total_reinforcements() const { return total_reinforcements_.load(); }

private:
    struct Tracked {
        BeliefInfo info;
        // The confidence right after the last add or reinforcement: every
        // decay step starts from it, so repeated steps trace one curve from
        // that moment instead of compounding on each other.
        float base_confidence = 0.0f;
    };
    struct DecayNote {
        std::string id;
        float old_confidence;
        float new_confidence;
    };

    BeliefTime now() const;
    float decayed_from(float base, BeliefTime last_reinforced, BeliefTime now) const;  // mutex_ held
    void decay_one(Tracked& tracked, BeliefTime now, std::vector<DecayNote>& notes);  // mutex_ held
    // Called without mutex_ held, so a subscriber on a synchronous bus may
    // read the decay system.
    void publish_decays(const std::vector<DecayNote>& notes, event_bus::EventBus* bus);
    // With auto_decay_control_ held: ends a running loop and waits for it.
    void halt_auto_decay();
    void auto_decay_loop();

    const util::Clock& clock_;

    mutable std::mutex mutex_;
    std::map<std::string, Tracked> beliefs_;
    DecayConfig config_;
    event_bus::EventBus* event_bus_ = nullptr;
    bool decay_notifications_ = false;

    // Serialises start and stop, so two callers never both own the thread.
    std::mutex auto_decay_control_;
    std::mutex auto_decay_wait_mutex_;
    std::condition_variable auto_decay_wake_;
    std::thread auto_decay_thread_;
    std::atomic<bool> auto_decay_running_{false};
    std::uint64_t auto_decay_interval_ms_ = 3600000;  // under auto_decay_wait_mutex_

    std::atomic<std::uint64_t> total_decays_applied_{0};
    std::atomic<std::uint64_t> total_reinforcements_{0};
};

}  // namespace velmor::reasoning
