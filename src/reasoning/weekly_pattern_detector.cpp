/*
 * Learns, per key, which of the 168 hour-of-week slots carry recurring activity. Each observation
 * is placed by its local weekday and hour, and by its week, counted as whole kNsPerWeek periods
 * since the epoch. Each slot keeps a running mean, a sum of squared deviations and the sorted
 * distinct weeks it was active in. detect_patterns records a batch, rescans every key's slots
 * against the activity, frequency, confidence and week-count thresholds, and replaces detected_,
 * which the getters filter. One mutex guards the histories, the findings and the thresholds.
 */
#include "reasoning/weekly_pattern_detector.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "logging/logging.h"
#include "util/json_escape.h"
#include "util/fixed_number.h"

namespace velmor::reasoning {

namespace {

constexpr const char* kWeeklyComponent = "WeeklyPatternDetector";
constexpr const char* kWeeklyDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Tens then units, e.g. 7 gives "07" and 23 gives "23"; hundreds are dropped.
std::string weekly_two_digits(unsigned value) {
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) + static_cast<char>('0' + value % 10);
}

// Microsecond ticks before the epoch have no place on an unsigned ns scale;
// they count as the epoch, and ticks past its end as its last nanosecond.
std::uint64_t weekly_to_ns(PatternTime time) {
    const std::int64_t us = time.time_since_epoch().count();
    if (us <= 0) return 0;
    const auto u = static_cast<std::uint64_t>(us);
    // Counts are microseconds, e.g. 1'500 gives 1'500'000 ns; the bound check keeps the
    // multiplication from overflowing.
    return u > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max() : u * 1000;
}

std::uint32_t weekly_week_of(std::uint64_t ns) {
    // E.g. two weeks and one nanosecond after the epoch gives week 2.
    return static_cast<std::uint32_t>(ns / WeeklyPatternDetector::kNsPerWeek);
}

}  // namespace

WeeklyPatternDetector::WeeklyPatternDetector(const util::Clock& clock)
    : clock_(clock), refused_keys_log_(LogThrottle::kDefaultIntervalNs, &clock) {
    Logger::log(LogLevel::INFO, kWeeklyComponent, "WeeklyPatternDetector initialized");
}

TimeSlot WeeklyPatternDetector::ns_to_slot(std::uint64_t ns) const {
    // localtime_r uses the process's time zone, and tm_wday counts from Sunday as 0, matching
    // kWeeklyDayNames; a failed conversion yields a default TimeSlot.
    const auto seconds = static_cast<time_t>(ns / 1'000'000'000ULL);
    struct tm local {};
    if (localtime_r(&seconds, &local) == nullptr) return {};
    return TimeSlot{static_cast<std::uint8_t>(local.tm_wday), static_cast<std::uint8_t>(local.tm_hour)};
}

// ---- Recording ----

bool WeeklyPatternDetector::record_locked(const WeeklyObservation& observation) {
    // A slot outside the week's 168 hours, or a value no mean can take in,
    // would poison the slot's figures for good.
    if (observation.day > 6 || observation.hour > 23 || !std::isfinite(observation.value)) return false;
    // The week comes from the observation's own timestamp, not from the clock.
    const std::uint32_t week = weekly_week_of(observation.timestamp_ns);
    auto it = histories_.find(observation.key);
    if (it == histories_.end()) {
        // The bound applies only to new keys; keys already followed keep recording.
        if (histories_.size() >= kMaxKeys) {
            refused_keys_log_.log(LogLevel::WARN, kWeeklyComponent,
                                  "Already following " + std::to_string(kMaxKeys) +
                                      " keys; observation of a new key refused: " + util::log_safe(observation.key));
            return false;
        }
        it = histories_.emplace(observation.key, KeyHistory{}).first;
        // Starting both ends at this week keeps the min and max below from stretching the span to
        // the defaults.
        it->second.first_week = week;
        it->second.last_week = week;
    }
    KeyHistory& key = it->second;
    // Observations arriving out of order can widen the span at either end.
    key.first_week = std::min(key.first_week, week);
    key.last_week = std::max(key.last_week, week);

    // operator[] creates the slot's history on first use.
    SlotHistory& slot = key.slots[TimeSlot{observation.day, observation.hour}.number()];
    const double value = observation.value;
    slot.count += 1;
    // Running mean and squared-deviation sum in one pass: values 2 then 4 give mean 2 and m2 0,
    // then delta 2, mean 3 and m2 += 2 × 1 = 2, so m2/count = 1.
    const double delta = value - slot.mean;
    slot.mean += delta / static_cast<double>(slot.count);
    slot.m2 += delta * (value - slot.mean);
    // Sorted insert with a duplicate check keeps each week listed once however many observations
    // it brings.
    if (auto w = std::lower_bound(slot.weeks.begin(), slot.weeks.end(), week); w == slot.weeks.end() || *w != week) {
        slot.weeks.insert(w, week);
    }
    // Counts only accepted observations.
    observation_count_.fetch_add(1);
    return true;
}

void WeeklyPatternDetector::add_weekly_observation(const WeeklyObservation& observation) {
    std::lock_guard lock(mutex_);
    // Refused observations are dropped; only a new key past kMaxKeys logs.
    record_locked(observation);
}

// ---- Slot figures ----

const WeeklyPatternDetector::SlotHistory* WeeklyPatternDetector::find_locked(const std::string& key, TimeSlot slot,
                                                                             const KeyHistory** history) const {
    auto it = histories_.find(key);
    if (it == histories_.end()) return nullptr;
    auto s = it->second.slots.find(slot.number());
    if (s == it->second.slots.end()) return nullptr;
    // history is set only when the slot exists.
    if (history != nullptr) *history = &it->second;
    return &s->second;
}

float WeeklyPatternDetector::frequency_of(const KeyHistory& key, const SlotHistory& slot) {
    // E.g. key seen from week 10 to 13 gives span 4; a slot active in weeks 10 and 12 scores 2/4 =
    // 0.5.
    if (slot.weeks.empty()) return 0.0f;
    // The span runs from the key's first recorded week to its latest, both
    // included: a slot active in every week the key was seen scores 1.
    const double span = static_cast<double>(key.last_week - key.first_week) + 1.0;
    return static_cast<float>(static_cast<double>(slot.weeks.size()) / span);
}

float WeeklyPatternDetector::confidence_of(const SlotHistory& slot) {
    // E.g. count 2, m2 2, two weeks: spread √(2/2) = 1, so consistency 0, weeks 0.5, volume 0.2,
    // giving 0.4×0 + 0.4×0.5 + 0.2×0.2 = 0.24. Spread is in raw value units, so any deviation of 1
    // or more zeroes consistency; 1.0 needs zero spread, four weeks and ten observations.
    if (slot.count == 0) return 0.0f;
    const double n = static_cast<double>(slot.count);
    const double spread = std::sqrt(std::max(slot.m2, 0.0) / n);
    const double consistency = 1.0 - std::min(spread, 1.0);
    const double weeks = std::min(static_cast<double>(slot.weeks.size()) * 0.25, 1.0);
    const double volume = std::min(n / 10.0, 1.0);
    return static_cast<float>(0.4 * consistency + 0.4 * weeks + 0.2 * volume);
}

bool WeeklyPatternDetector::is_significant(const std::string& key, TimeSlot slot) const {
    std::lock_guard lock(mutex_);
    const SlotHistory* history = find_locked(key, slot);
    // Tests only the mean against the activity threshold, not frequency or confidence.
    return history != nullptr && history->count != 0 && history->mean >= slot_activity_threshold_;
}

float WeeklyPatternDetector::calculate_frequency(const std::string& key, TimeSlot slot) const {
    std::lock_guard lock(mutex_);
    const KeyHistory* key_history = nullptr;
    const SlotHistory* history = find_locked(key, slot, &key_history);
    return history == nullptr ? 0.0f : frequency_of(*key_history, *history);
}

float WeeklyPatternDetector::calculate_slot_confidence(const std::string& key, TimeSlot slot) const {
    std::lock_guard lock(mutex_);
    const SlotHistory* history = find_locked(key, slot);
    return history == nullptr ? 0.0f : confidence_of(*history);
}

// ---- Detection ----

std::vector<Pattern> WeeklyPatternDetector::detect_patterns(const std::vector<PatternObservation>& observations) {
    // Detection time, set as first_seen and last_seen of every pattern this call returns, whatever
    // the observations' timestamps.
    const PatternTime now(std::chrono::microseconds(static_cast<std::int64_t>(clock_.now_ns() / 1000)));
    std::vector<Pattern> found;
    {
        std::lock_guard lock(mutex_);
        for (const auto& observation : observations) {
            const std::uint64_t ns = weekly_to_ns(observation.timestamp);
            const TimeSlot slot = ns_to_slot(ns);
            // The subject is the key and the strength the value; observations record_locked
            // refuses are skipped.
            record_locked(WeeklyObservation{observation.subject, slot.day, slot.hour, observation.strength, ns});
        }

        // Findings are rebuilt from all history, not only this batch, so a slot that still
        // qualifies is returned again by every detection.
        detected_.clear();
        for (const auto& [key, history] : histories_) {
            double peak_mean = -std::numeric_limits<double>::infinity();
            // Taken over all the key's slots, including those later rejected; every qualifying
            // slot whose mean equals the highest is a peak.
            for (const auto& [number, slot] : history.slots) peak_mean = std::max(peak_mean, slot.mean);

            for (const auto& [number, slot] : history.slots) {
                // Each check below drops the slot on its own; all must pass.
                if (slot.count == 0 || slot.mean < slot_activity_threshold_) continue;
                const float frequency = frequency_of(history, slot);
                if (frequency < min_frequency_) continue;
                const float confidence = confidence_of(slot);
                if (confidence < confidence_threshold_) continue;
                const auto weeks = static_cast<std::uint32_t>(slot.weeks.size());
                if (weeks < min_weeks_observed_) continue;

                // Decodes the number as day × 24 + hour, e.g. 50 gives day 2 (Tue), hour 2.
                const TimeSlot time_slot{static_cast<std::uint8_t>(number / 24),
                                         static_cast<std::uint8_t>(number % 24)};
                const std::string day = std::to_string(time_slot.day);
                const std::string hour = std::to_string(time_slot.hour);
                const bool is_peak = slot.mean >= peak_mean;

                WeeklyPattern finding;
                // Built only from key and slot, so the same slot gives the same id each time and
                // the engine replaces rather than adds it.
                finding.id = "weekly_" + key + "_d" + day + "h" + hour;
                finding.key = key;
                finding.slot = time_slot;
                finding.frequency = frequency;
                finding.average_activity = static_cast<float>(slot.mean);
                finding.confidence = confidence;
                finding.weeks_observed = weeks;
                finding.is_peak = is_peak;

                Pattern pattern;
                pattern.id = finding.id;
                pattern.type = PatternType::WEEKLY;
                pattern.description = key + " active on " + kWeeklyDayNames[time_slot.day] + "s at " +
                                      weekly_two_digits(time_slot.hour) +
                                      ":00 (freq=" + util::fixed_number(static_cast<double>(frequency) * 100.0, 1) +
                                      "%, conf=" + util::fixed_number(static_cast<double>(confidence), 2) + ")";
                pattern.confidence = confidence;
                // Support is the frequency: the share of the key's weeks in which the slot was
                // active.
                pattern.support = frequency;
                pattern.first_seen = now;
                pattern.last_seen = now;
                pattern.occurrence_count = slot.count;
                pattern.metadata = {{"app_name", key},
                                    {"day_of_week", day},
                                    {"hour_of_day", hour},
                                    {"is_peak", is_peak ? "true" : "false"}};

                detected_.push_back(std::move(finding));
                found.push_back(std::move(pattern));
                // Cumulative across detections, so a slot found again is counted again.
                pattern_count_.fetch_add(1);
            }
        }
    }
    // The pattern engine runs a detection for every single observation: a line
    // per detection at INFO would be a line per observation.
    if (Logger::get_min_level() == LogLevel::DEBUG) {
        Logger::log(LogLevel::DEBUG, kWeeklyComponent, "Detected " + std::to_string(found.size()) + " weekly patterns");
    }
    return found;
}

// ---- Findings ----

std::vector<WeeklyPattern> WeeklyPatternDetector::get_weekly_patterns(const std::string& key) const {
    std::lock_guard lock(mutex_);
    std::vector<WeeklyPattern> out;
    for (const auto& finding : detected_) {
        // An empty key returns every finding.
        if (key.empty() || finding.key == key) out.push_back(finding);
    }
    return out;
}

std::vector<WeeklyPattern> WeeklyPatternDetector::get_peak_slots(const std::string& key) const {
    std::lock_guard lock(mutex_);
    std::vector<WeeklyPattern> out;
    for (const auto& finding : detected_) {
        if (finding.is_peak && (key.empty() || finding.key == key)) out.push_back(finding);
    }
    return out;
}

std::vector<WeeklyPattern> WeeklyPatternDetector::get_recurring_patterns(float min_frequency) const {
    std::lock_guard lock(mutex_);
    std::vector<WeeklyPattern> out;
    for (const auto& finding : detected_) {
        // Filters the last detection's findings only; min_frequency_ has already applied to them.
        if (finding.frequency >= min_frequency) out.push_back(finding);
    }
    return out;
}

// ---- Settings ----

void WeeklyPatternDetector::set_min_weeks_observed(std::uint32_t value) {
    // Thresholds take effect at the next detect_patterns; detected_ is not recomputed here.
    std::lock_guard lock(mutex_);
    min_weeks_observed_ = value;
}

void WeeklyPatternDetector::set_min_frequency(float value) {
    std::lock_guard lock(mutex_);
    min_frequency_ = value;
}

void WeeklyPatternDetector::set_confidence_threshold(float value) {
    std::lock_guard lock(mutex_);
    confidence_threshold_ = value;
}

void WeeklyPatternDetector::set_slot_activity_threshold(float value) {
    std::lock_guard lock(mutex_);
    slot_activity_threshold_ = value;
}

}  // namespace velmor::reasoning
