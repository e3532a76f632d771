/*
 * Keeps a store of patterns keyed by id, fed by registered detectors that see each observation as
 * it arrives, and answers lookups, matching, trending and diversity queries from copies of that
 * store. Two locks split the state: detector_mutex_ guards the detector map, and pattern_mutex_
 * guards the patterns, thresholds, bus pointer and notification flag, read under shared locks and
 * changed under unique ones. add_observation holds detector_mutex_ while it takes pattern_mutex_,
 * so no code may take them in the other order. Discovery events are published only after both
 * locks are released, so a subscriber may call back into the engine.
 */
#include "reasoning/pattern_engine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <utility>

#include "event_bus/event_bus.h"
#include "logging/logging.h"
#include "reasoning/pattern_discovery_event.h"
#include "util/json_escape.h"
#include "util/fixed_number.h"

namespace velmor::reasoning {

namespace {

constexpr const char* kPatternEngineComponent = "PatternEngine";

void pattern_engine_info(const std::string& message) { Logger::log(LogLevel::INFO, kPatternEngineComponent, message); }
void pattern_engine_warn(const std::string& message) { Logger::log(LogLevel::WARN, kPatternEngineComponent, message); }

// A NaN amount must not leave a confidence outside 0..1 for every later reader.
float pattern_engine_clamp01(float value) {
    // Negatives and NaN both fail the comparison and become 0; for example, -0.2 gives 0 and 1.3
    // gives 1.
    if (!(value >= 0.0f)) return 0.0f;
    return value > 1.0f ? 1.0f : value;
}

std::string pattern_engine_safe(const std::string& text) { return util::log_safe(text); }

}  // namespace

PatternEngine& PatternEngine::get_instance() {
    // A function-local static, built once on the first call, so it is constructed with the
    // constructor's default clock.
    static PatternEngine instance;
    return instance;
}

PatternEngine::PatternEngine(const util::Clock& clock)
    : clock_(clock), full_store_log_(LogThrottle::kDefaultIntervalNs, &clock) {
    pattern_engine_info("PatternEngine initialized");
}

PatternEngine::~PatternEngine() {
    pattern_engine_info(
        "PatternEngine shutting down. Total observations: " + std::to_string(total_observations_processed_.load()) +
        ", Total patterns discovered: " + std::to_string(total_patterns_discovered_.load()));
}

PatternTime PatternEngine::now() const {
    // Nanoseconds are truncated to microseconds; for example, 1,500,999 ns becomes 1500 µs.
    return PatternTime(std::chrono::microseconds(static_cast<std::int64_t>(clock_.now_ns() / 1000)));
}

// ---- Detectors ----

void PatternEngine::register_detector(std::unique_ptr<PatternDetector> detector) {
    if (!detector) return;
    const std::string name = detector->get_detector_name();
    // A detector with the same name is swapped out, and the old one is held here so that its
    // destructor runs after the lock is released.
    std::unique_ptr<PatternDetector> replaced;
    {
        std::lock_guard lock(detector_mutex_);
        replaced = std::exchange(detectors_[name], std::move(detector));
    }
    pattern_engine_info("Registered pattern detector: " + pattern_engine_safe(name));
}

void PatternEngine::unregister_detector(const std::string& name) {
    std::unique_ptr<PatternDetector> removed;
    {
        std::lock_guard lock(detector_mutex_);
        auto it = detectors_.find(name);
        // An unknown name returns without a log line.
        if (it == detectors_.end()) return;
        // Moved out so that the detector is destroyed outside the lock, when this function
        // returns.
        removed = std::move(it->second);
        detectors_.erase(it);
    }
    pattern_engine_info("Unregistered pattern detector: " + pattern_engine_safe(name));
}

std::vector<std::string> PatternEngine::get_registered_detectors() const {
    std::lock_guard lock(detector_mutex_);
    std::vector<std::string> names;
    names.reserve(detectors_.size());
    for (const auto& [name, detector] : detectors_) names.push_back(name);
    return names;
}

// ---- Observations ----

void PatternEngine::add_observation(const PatternObservation& observation) {
    std::vector<std::pair<Pattern, std::string>> kept;
    {
        std::lock_guard detectors(detector_mutex_);
        // Counted before any detector runs, so an observation still counts when every detector
        // throws.
        total_observations_processed_.fetch_add(1);
        // Each detector sees only this one observation, so any history it needs must be kept
        // inside the detector.
        const std::vector<PatternObservation> one{observation};
        for (const auto& [name, detector] : detectors_) {
            std::vector<Pattern> found;
            try {
                // A detector that throws is logged and skipped, and the remaining detectors still
                // run on the same observation.
                found = detector->detect_patterns(one);
            } catch (const std::exception& e) {
                pattern_engine_warn("Detector " + pattern_engine_safe(name) +
                                    " failed: " + pattern_engine_safe(e.what()));
                continue;
            } catch (...) {
                pattern_engine_warn("Detector " + pattern_engine_safe(name) + " failed: unknown exception");
                continue;
            }
            // Taken for each detector in turn while detector_mutex_ is still held; that fixes the
            // lock order for the whole engine.
            std::unique_lock patterns(pattern_mutex_);
            for (const Pattern& pattern : found) {
                // Below the thresholds a finding is dropped without a line;
                // checked under the same hold as the store so a threshold
                // changed meanwhile cannot turn it into a refusal.
                if (!meets_thresholds_locked(pattern)) continue;
                // Only a pattern that was actually stored, whether new or replacing one with its
                // id, is announced; one refused by a full store raises no event.
                if (add_pattern_locked(pattern)) kept.emplace_back(pattern, name);
            }
        }
    }
    // Published after both locks are released: a subscriber run in place may
    // call back into the engine.
    for (const auto& [pattern, name] : kept) notify_pattern_discovery(pattern, name);
}

void PatternEngine::process_observations(const std::vector<PatternObservation>& observations) {
    for (const auto& observation : observations) add_observation(observation);
}

std::vector<Pattern> PatternEngine::detect_patterns_from_observations(
    const std::vector<PatternObservation>& observations) {
    // The results are neither thresholded nor stored, only joined in the order of the detector
    // map.
    std::lock_guard lock(detector_mutex_);
    std::vector<Pattern> all;
    for (const auto& [name, detector] : detectors_) {
        try {
            std::vector<Pattern> found = detector->detect_patterns(observations);
            all.insert(all.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        } catch (const std::exception& e) {
            pattern_engine_warn("Detector " + pattern_engine_safe(name) + " failed: " + pattern_engine_safe(e.what()));
        } catch (...) {
            pattern_engine_warn("Detector " + pattern_engine_safe(name) + " failed: unknown exception");
        }
    }
    return all;
}

void PatternEngine::notify_pattern_discovery(const Pattern& pattern, const std::string& detector_name) {
    event_bus::EventBus* bus = nullptr;
    {
        // The flag and the pointer are read together under the lock, and the copied pointer is
        // used after the lock is released, so a later set_event_bus does not affect this publish.
        std::shared_lock lock(pattern_mutex_);
        if (!discovery_notifications_ || event_bus_ == nullptr) return;
        bus = event_bus_;
    }
    try {
        bus->publish(std::make_unique<PatternDiscoveryEvent>(pattern, detector_name));
    } catch (const std::exception& e) {
        pattern_engine_warn("Failed to publish pattern discovery event: " + pattern_engine_safe(e.what()));
    }
}

// ---- Store ----

bool PatternEngine::meets_thresholds_locked(const Pattern& pattern) const {
    // Both bounds are inclusive: a confidence of 0.5 against a threshold of 0.5 passes. A NaN
    // confidence or support fails.
    return pattern.confidence >= min_confidence_threshold_ && pattern.support >= min_support_threshold_;
}

bool PatternEngine::meets_thresholds(const Pattern& pattern) const {
    std::shared_lock lock(pattern_mutex_);
    return meets_thresholds_locked(pattern);
}

bool PatternEngine::add_pattern_locked(const Pattern& pattern) {
    auto it = patterns_.find(pattern.id);
    // An existing id is overwritten even when the store is full; only a new id counts against
    // kMaxPatterns.
    if (it != patterns_.end()) {
        it->second = pattern;
    } else if (patterns_.size() >= kMaxPatterns) {
        full_store_log_.log(LogLevel::WARN, kPatternEngineComponent,
                            "Pattern store full (" + std::to_string(kMaxPatterns) +
                                " patterns): new pattern not kept: " + pattern_engine_safe(pattern.id));
        return false;
    } else {
        patterns_.emplace(pattern.id, pattern);
    }
    // Counts every store, including overwrites, so it can exceed get_pattern_count().
    total_patterns_discovered_.fetch_add(1);
    pattern_engine_info("Added pattern: " + pattern_engine_safe(pattern.id) +
                        " with confidence: " + util::fixed_number(pattern.confidence, 6));
    return true;
}

void PatternEngine::add_pattern(const Pattern& pattern) {
    std::unique_lock lock(pattern_mutex_);
    // Unlike add_observation, this path logs a warning when it drops a pattern below the
    // thresholds.
    if (!meets_thresholds_locked(pattern)) {
        pattern_engine_warn("Pattern does not meet thresholds: " + pattern_engine_safe(pattern.id));
        return;
    }
    add_pattern_locked(pattern);
}

void PatternEngine::remove_pattern(const std::string& id) {
    std::unique_lock lock(pattern_mutex_);
    if (patterns_.erase(id) != 0) pattern_engine_info("Removed pattern: " + pattern_engine_safe(id));
}

Pattern PatternEngine::get_pattern(const std::string& id) const {
    std::shared_lock lock(pattern_mutex_);
    auto it = patterns_.find(id);
    // A missing id gives a default Pattern with an empty id and zero confidence rather than an
    // error.
    return it == patterns_.end() ? Pattern{} : it->second;
}

std::vector<Pattern> PatternEngine::get_all_patterns() const {
    std::shared_lock lock(pattern_mutex_);
    std::vector<Pattern> out;
    out.reserve(patterns_.size());
    for (const auto& [id, pattern] : patterns_) out.push_back(pattern);
    return out;
}

std::vector<Pattern> PatternEngine::get_patterns_by_type(PatternType type) const {
    std::shared_lock lock(pattern_mutex_);
    std::vector<Pattern> out;
    for (const auto& [id, pattern] : patterns_) {
        if (pattern.type == type) out.push_back(pattern);
    }
    return out;
}

std::vector<Pattern> PatternEngine::get_high_confidence_patterns(float min_confidence) const {
    std::shared_lock lock(pattern_mutex_);
    std::vector<Pattern> out;
    for (const auto& [id, pattern] : patterns_) {
        if (pattern.confidence >= min_confidence) out.push_back(pattern);
    }
    return out;
}

std::uint64_t PatternEngine::get_pattern_count() const {
    std::shared_lock lock(pattern_mutex_);
    return patterns_.size();
}

// ---- Comparison ----

float PatternEngine::match_score_locked(const Pattern& pattern, const PatternObservation& observation) const {
    // The observation's category and subject are never compared. The score is the confidence
    // alone, or, when the strength is positive, the mean of the two; for example, 0.8 and 0.4 give
    // 0.6.
    if (pattern.confidence < min_confidence_threshold_) return 0.0f;
    return observation.strength > 0.0f ? (pattern.confidence + observation.strength) / 2.0f : pattern.confidence;
}

float PatternEngine::calculate_pattern_match(const Pattern& pattern, const PatternObservation& observation) const {
    std::shared_lock lock(pattern_mutex_);
    return match_score_locked(pattern, observation);
}

std::vector<Pattern> PatternEngine::match_patterns(const PatternObservation& observation) const {
    std::vector<std::pair<float, Pattern>> scored;
    {
        std::shared_lock lock(pattern_mutex_);
        for (const auto& [id, pattern] : patterns_) {
            if (pattern.confidence < min_confidence_threshold_) continue;
            const float score = match_score_locked(pattern, observation);
            // The cut is strict, so a score of exactly 0.5 is left out.
            if (score > 0.5f) scored.emplace_back(score, pattern);
        }
    }
    // The sort runs on the copies outside the lock and is highest first; stable_sort keeps the
    // store's iteration order among equal scores.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Pattern> out;
    out.reserve(scored.size());
    for (auto& [score, pattern] : scored) out.push_back(std::move(pattern));
    return out;
}

std::vector<Pattern> PatternEngine::get_similar_patterns(const Pattern& pattern, float min_similarity) const {
    std::shared_lock lock(pattern_mutex_);
    std::vector<Pattern> out;
    for (const auto& [id, other] : patterns_) {
        // The pattern itself, matched by id, and patterns of other types are skipped.
        if (id == pattern.id || other.type != pattern.type) continue;
        // Similarity is 1 minus the gap in confidence; for example, 0.9 against 0.7 gives 0.8.
        if (1.0f - std::fabs(other.confidence - pattern.confidence) >= min_similarity) out.push_back(other);
    }
    return out;
}

std::vector<Pattern> PatternEngine::get_trending_patterns(std::chrono::milliseconds window) const {
    // Read before the lock, so the clock call does not extend the hold.
    const PatternTime current = now();
    std::vector<Pattern> out;
    {
        std::shared_lock lock(pattern_mutex_);
        for (const auto& [id, pattern] : patterns_) {
            // Only a confidence strictly above 0.5 can trend.
            if (pattern.confidence <= 0.5f) continue;
            // A last sighting stamped ahead of the clock counts as just now,
            // so a window of 0 still holds nothing.
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(current - pattern.last_seen);
            if (elapsed.count() < 0) elapsed = std::chrono::milliseconds(0);
            if (elapsed < window) out.push_back(pattern);
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Pattern& a, const Pattern& b) { return a.confidence > b.confidence; });
    return out;
}

float PatternEngine::calculate_pattern_diversity() const {
    std::map<PatternType, std::uint64_t> per_type;
    std::uint64_t total = 0;
    {
        std::shared_lock lock(pattern_mutex_);
        for (const auto& [id, pattern] : patterns_) ++per_type[pattern.type];
        total = patterns_.size();
    }
    // With no patterns there is nothing to measure, and 0 is returned.
    if (total == 0) return 0.0f;
    double entropy = 0.0;
    for (const auto& [type, count] : per_type) {
        const double p = static_cast<double>(count) / static_cast<double>(total);
        entropy -= p * std::log(p);
    }
    // The entropy is normalised by its maximum for the types present. For counts 3 and 1: 0.562 /
    // ln 2 ≈ 0.811. With a single type present, ln 1 is 0, so the result is 0.
    const double max_entropy = std::log(static_cast<double>(per_type.size()));
    return max_entropy > 0.0 ? static_cast<float>(entropy / max_entropy) : 0.0f;
}

// ---- Changes to stored patterns ----

void PatternEngine::update_pattern_confidence(const std::string& id, float value) {
    const PatternTime current = now();
    std::unique_lock lock(pattern_mutex_);
    auto it = patterns_.find(id);
    if (it == patterns_.end()) return;
    // The clamped value is stored, but the log line below shows the value as it was passed; for
    // example, 1.4 is logged while 1 is stored.
    it->second.confidence = pattern_engine_clamp01(value);
    it->second.last_seen = current;
    pattern_engine_info("Updated confidence for pattern: " + pattern_engine_safe(id) + " to " +
                        util::fixed_number(value, 6));
}

void PatternEngine::reinforce_pattern(const std::string& id, float amount) {
    const PatternTime current = now();
    std::unique_lock lock(pattern_mutex_);
    auto it = patterns_.find(id);
    if (it == patterns_.end()) return;
    Pattern& pattern = it->second;
    const float old = pattern.confidence;
    // For example, 0.9 + 0.3 is clamped to 1. A reinforcement also counts an occurrence and
    // refreshes last_seen, which keeps the pattern inside trending windows.
    pattern.confidence = pattern_engine_clamp01(old + amount);
    pattern.occurrence_count += 1;
    pattern.last_seen = current;
    pattern_engine_info("Reinforced pattern: " + pattern_engine_safe(id) + " from " + util::fixed_number(old, 6) +
                        " to " + util::fixed_number(pattern.confidence, 6));
}

void PatternEngine::decay_pattern_confidence(const std::string& id, float amount) {
    std::unique_lock lock(pattern_mutex_);
    auto it = patterns_.find(id);
    if (it == patterns_.end()) return;
    Pattern& pattern = it->second;
    const float old = pattern.confidence;
    // Decay leaves occurrence_count and last_seen unchanged, so a decayed pattern keeps its place
    // in trending windows while its confidence is at most 0.5 or less.
    pattern.confidence = pattern_engine_clamp01(old - amount);
    pattern_engine_info("Decayed pattern: " + pattern_engine_safe(id) + " from " + util::fixed_number(old, 6) + " to " +
                        util::fixed_number(pattern.confidence, 6));
}

// ---- Settings ----

void PatternEngine::set_event_bus(event_bus::EventBus* bus) {
    {
        std::unique_lock lock(pattern_mutex_);
        event_bus_ = bus;
    }
    if (bus != nullptr) pattern_engine_info("Event bus connected to PatternEngine");
}

void PatternEngine::enable_discovery_notifications(bool enabled) {
    {
        std::unique_lock lock(pattern_mutex_);
        discovery_notifications_ = enabled;
    }
    pattern_engine_info(std::string("Discovery notifications ") + (enabled ? "enabled" : "disabled"));
}

void PatternEngine::set_min_confidence_threshold(float value) {
    std::unique_lock lock(pattern_mutex_);
    // The value is not checked. Patterns already stored stay even when they fall below a new
    // threshold, but matching then scores them 0.
    min_confidence_threshold_ = value;
}

void PatternEngine::set_min_support_threshold(float value) {
    std::unique_lock lock(pattern_mutex_);
    min_support_threshold_ = value;
}

void PatternEngine::set_max_patterns_per_type(std::uint64_t value) {
    std::unique_lock lock(pattern_mutex_);
    max_patterns_per_type_ = value;
    // Runs with the unique lock held. This setter is the only caller shown, and add_pattern_locked
    // checks only the total kMaxPatterns, so a type can grow past this limit until the setter is
    // called again.
    enforce_pattern_limits();
}

void PatternEngine::enforce_pattern_limits() {
    std::map<PatternType, std::vector<const Pattern*>> by_type;
    // Pointers into the map stay valid because nothing is erased until every doomed id has been
    // copied out.
    for (const auto& [id, pattern] : patterns_) by_type[pattern.type].push_back(&pattern);
    std::vector<std::string> doomed;
    for (auto& [type, group] : by_type) {
        // A group can only be over a limit of 0 when it is non-empty, so a limit of 0 removes
        // every pattern of that type.
        if (group.size() <= max_patterns_per_type_) continue;
        std::stable_sort(group.begin(), group.end(),
                         [](const Pattern* a, const Pattern* b) { return a->confidence < b->confidence; });
        const std::size_t excess = group.size() - static_cast<std::size_t>(max_patterns_per_type_);
        // The lowest confidences go first. For example, with a limit of 2, confidences 0.9, 0.4
        // and 0.7 lose 0.4. Equal confidences keep the store's iteration order.
        for (std::size_t i = 0; i < excess; ++i) doomed.push_back(group[i]->id);
    }
    for (const auto& id : doomed) patterns_.erase(id);
}

}  // namespace velmor::reasoning
