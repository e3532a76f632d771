// The process-wide store of recurring behaviour patterns. Registered detectors
// turn observations into patterns; the engine keeps those that reach its
// confidence and support thresholds, keyed by id, and lets them be reinforced,
// decayed, compared and listed. The belief model and the memory layer read it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "logging/log_throttle.h"
#include "reasoning/pattern.h"
#include "reasoning/pattern_detector.h"
#include "util/clock.h"

namespace velmor::event_bus {
class EventBus;
}

namespace velmor::reasoning {

class PatternEngine {
public:
    // Bound of the store in a long-running daemon: past it a pattern with a
    // new id is refused (one throttled WARN); a known id is still replaced.
    static constexpr std::size_t kMaxPatterns = 10'000;

    // The process-wide instance, on the system clock, built on first use.
    static PatternEngine& get_instance();

    // Public so that tests build engines of their own with a clock they drive.
    explicit PatternEngine(const util::Clock& clock = util::SystemClock::instance());
    ~PatternEngine();
    PatternEngine(const PatternEngine&) = delete;
    PatternEngine& operator=(const PatternEngine&) = delete;

    void register_detector(std::unique_ptr<PatternDetector> detector);
    void unregister_detector(const std::string& name);
    std::vector<std::string> get_registered_detectors() const;

    void add_observation(const PatternObservation& observation);
    void process_observations(const std::vector<PatternObservation>& observations);
    // Every detector's findings, unfiltered and not stored.
    std::vector<Pattern> detect_patterns_from_observations(const std::vector<PatternObservation>& observations);

    void add_pattern(const Pattern& pattern);
    bool meets_thresholds(const Pattern& pattern) const;
    void remove_pattern(const std::string& id);
    // A default Pattern when the id is not stored.
    Pattern get_pattern(const std::string& id) const;
    std::vector<Pattern> get_all_patterns() const;
    std::vector<Pattern> get_patterns_by_type(PatternType type) const;
    std::vector<Pattern> get_high_confidence_patterns(float min_confidence) const;
    std::uint64_t get_pattern_count() const;

    std::vector<Pattern> match_patterns(const PatternObservation& observation) const;
    float calculate_pattern_match(const Pattern& pattern, const PatternObservation& observation) const;
    std::vector<Pattern> get_similar_patterns(const Pattern& pattern, float min_similarity) const;
    std::vector<Pattern> get_trending_patterns(std::chrono::milliseconds window) const;
    float calculate_pattern_diversity() const;

    void update_pattern_confidence(const std::string& id, float value);
    void reinforce_pattern(const std::string& id, float amount);
    void decay_pattern_confidence(const std::string& id, float amount);

    void set_event_bus(event_bus::EventBus* bus);
    void enable_discovery_notifications(bool enabled);
    void set_min_confidence_threshold(float value);
    void set_min_support_threshold(float value);
    void set_max_patterns_per_type(std::uint64_t value);

    std::uint64_t get_total_observations_processed() const { return total_observations_processed_.load(); }
    std::uint64_t get_total_patterns_discovered() const { return total_patterns_discovered_.load(); }

private:
    // Caller holds pattern_mutex_ (shared at least).
    bool meets_thresholds_locked(const Pattern& pattern) const;
    float match_score_locked(const Pattern& pattern, const PatternObservation& observation) const;
    // Caller holds pattern_mutex_ exclusively. False when the store is full.
    bool add_pattern_locked(const Pattern& pattern);
    void enforce_pattern_limits();
    void notify_pattern_discovery(const Pattern& pattern, const std::string& detector_name);
    PatternTime now() const;

    const util::Clock& clock_;

    // Guards the store, the thresholds, the per-type limit, the bus pointer
    // and the notification flag. Taken after detector_mutex_ when both are.
    mutable std::shared_mutex pattern_mutex_;
    std::map<std::string, Pattern> patterns_;
    event_bus::EventBus* event_bus_ = nullptr;
    bool discovery_notifications_ = false;
    float min_confidence_threshold_ = 0.3f;
    float min_support_threshold_ = 0.1f;
    std::uint64_t max_patterns_per_type_ = 100;
    LogThrottle full_store_log_;

    // Guards the detectors and runs them one at a time.
    mutable std::mutex detector_mutex_;
    std::map<std::string, std::unique_ptr<PatternDetector>> detectors_;

    std::atomic<std::uint64_t> total_observations_processed_{0};
    std::atomic<std::uint64_t> total_patterns_discovered_{0};
};

}  // namespace velmor::reasoning
