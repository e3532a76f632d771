// The pattern detector for what recurs at the same hour of the same weekday.
// For every key (an observation's subject, such as an application) and every
// hour of the week it keeps the activity seen there and the weeks it was seen
// in, and reports the slots that are active, frequent, consistent and seen in
// enough weeks as WEEKLY patterns.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "logging/log_throttle.h"
#include "reasoning/pattern_detector.h"
#include "util/clock.h"

namespace velmor::reasoning {

struct TimeSlot {
    std::uint8_t day = 0;   // 0 = Sunday .. 6 = Saturday, local time
    std::uint8_t hour = 0;  // 0 .. 23, local time
    std::uint16_t number() const { return static_cast<std::uint16_t>(day * 24 + hour); }
};

struct WeeklyObservation {
    std::string key;
    std::uint8_t day = 0;
    std::uint8_t hour = 0;
    float value = 0.0f;
    std::uint64_t timestamp_ns = 0;  // wall clock
};

struct WeeklyPattern {
    std::string id;  // the id of the Pattern made from it
    std::string key;
    TimeSlot slot;
    float frequency = 0.0f;
    float average_activity = 0.0f;
    float confidence = 0.0f;
    std::uint32_t weeks_observed = 0;
    bool is_peak = false;
};

class WeeklyPatternDetector final : public PatternDetector {
public:
    static constexpr std::uint64_t kNsPerWeek = 604'800'000'000'000ULL;
    // Keys followed at most; observations of further keys are refused, so a
    // stream of ever-new subjects cannot grow the histories without end.
    static constexpr std::size_t kMaxKeys = 4096;

    explicit WeeklyPatternDetector(const util::Clock& clock = util::SystemClock::instance());

    std::string get_detector_name() const override { return "WeeklyPatternDetector"; }
    PatternType get_pattern_type() const override { return PatternType::WEEKLY; }
    std::vector<Pattern> detect_patterns(const std::vector<PatternObservation>& observations) override;
    float calculate_confidence(const Pattern& pattern) const override { return pattern.confidence; }

    void add_weekly_observation(const WeeklyObservation& observation);
    // Local weekday and hour of a wall-clock time, in whole seconds.
    TimeSlot ns_to_slot(std::uint64_t ns) const;
    bool is_significant(const std::string& key, TimeSlot slot) const;
    float calculate_frequency(const std::string& key, TimeSlot slot) const;
    float calculate_slot_confidence(const std::string& key, TimeSlot slot) const;

    // Findings of the latest detection; an empty key means every key.
    std::vector<WeeklyPattern> get_weekly_patterns(const std::string& key) const;
    std::vector<WeeklyPattern> get_peak_slots(const std::string& key) const;
    std::vector<WeeklyPattern> get_recurring_patterns(float min_frequency) const;

    void set_min_weeks_observed(std::uint32_t value);
    void set_min_frequency(float value);
    void set_confidence_threshold(float value);
    void set_slot_activity_threshold(float value);

    std::uint64_t get_observation_count() const { return observation_count_.load(); }
    std::uint64_t get_pattern_count() const { return pattern_count_.load(); }

private:
    // What the mean, spread and volume of a slot need, kept as running figures
    // (Welford) instead of every value ever seen, which would grow without end.
    struct SlotHistory {
        std::uint64_t count = 0;
        double mean = 0.0;
        double m2 = 0.0;                   // sum of squared deviations from the mean
        std::vector<std::uint32_t> weeks;  // distinct, ascending
    };
    struct KeyHistory {
        std::map<std::uint16_t, SlotHistory> slots;
        std::uint32_t first_week = 0;
        std::uint32_t last_week = 0;
    };

    // Caller holds mutex_.
    bool record_locked(const WeeklyObservation& observation);
    const SlotHistory* find_locked(const std::string& key, TimeSlot slot, const KeyHistory** history = nullptr) const;
    static float frequency_of(const KeyHistory& key, const SlotHistory& slot);
    static float confidence_of(const SlotHistory& slot);

    const util::Clock& clock_;
    mutable std::mutex mutex_;
    std::map<std::string, KeyHistory> histories_;
    std::vector<WeeklyPattern> detected_;
    std::uint32_t min_weeks_observed_ = 2;
    float min_frequency_ = 0.5f;
    float confidence_threshold_ = 0.6f;
    float slot_activity_threshold_ = 0.1f;
    LogThrottle refused_keys_log_;

    std::atomic<std::uint64_t> observation_count_{0};
    std::atomic<std::uint64_t> pattern_count_{0};
};

}  // namespace velmor::reasoning
