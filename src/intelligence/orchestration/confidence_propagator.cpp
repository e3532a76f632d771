// Stage-to-stage confidence propagation with a bounded history; see the header.
#include "intelligence/orchestration/confidence_propagator.h"
#include "util/checked_number.h"

#include <algorithm>
#include <cmath>

namespace velmor::core {

namespace {

// One hour in nanoseconds. apply_decay counts only whole hours of this length and returns anything
// younger than one hour untouched.
constexpr std::uint64_t kPropagatorHourNs = 3600000000000ULL;

// The floor itself kept inside [0, 1]: a configured minimum above 1 must not
// turn the clamp's bounds around.
float cp_floor_of(const ConfidenceDecayConfig& c) { return util::clamp_unit(c.minimum_confidence); }

// A non-finite field keeps the value it replaces.
ConfidenceDecayConfig cp_sanitized(const ConfidenceDecayConfig& next, const ConfidenceDecayConfig& prev) {
    // The output starts as a copy of next, so every finite field is taken as given. Only NaN or
    // infinite fields fall back to prev, which is a default-constructed config when called from
    // the constructor.
    ConfidenceDecayConfig out = next;
    if (!std::isfinite(out.decay_rate_per_hour)) out.decay_rate_per_hour = prev.decay_rate_per_hour;
    if (!std::isfinite(out.minimum_confidence)) out.minimum_confidence = prev.minimum_confidence;
    if (!std::isfinite(out.reinforcement_boost)) out.reinforcement_boost = prev.reinforcement_boost;
    return out;
}

}  // namespace

// The clock is held by pointer, so it must outlive the propagator.
ConfidencePropagator::ConfidencePropagator(ConfidenceDecayConfig config, const util::Clock& clock)
    : clock_(&clock), config_(cp_sanitized(config, ConfidenceDecayConfig{})) {}

// Later stages carry smaller factors, and propagate_confidence scales by the ratio to/from. Moving
// forward therefore lowers a value, and moving back raises it before the clamp to 1. Any other
// stage value counts as 1.
float ConfidencePropagator::get_stage_adjustment(ConfidenceStage stage) {
    switch (stage) {
        case ConfidenceStage::STAGE_1: return 0.85f;
        case ConfidenceStage::STAGE_2: return 0.70f;
        case ConfidenceStage::STAGE_3: return 0.60f;
        case ConfidenceStage::STAGE_4: return 0.55f;
        default: return 1.0f;
    }
}

float ConfidencePropagator::propagate_confidence(float value, ConfidenceStage from, ConfidenceStage to,
                                                 const std::string& key, const std::string& reason) {
    const float minimum = cp_floor_of(get_decay_config());
    // The input is made finite and clamped to [0, 1] first. For example, 0.8 moved from STAGE_1 to
    // STAGE_2 gives 0.8 * 0.70 / 0.85 ≈ 0.659.
    float v = util::clamp_unit(util::finite_or_zero(value)) * (get_stage_adjustment(to) / get_stage_adjustment(from));
    // The configured floor lifts weak results, so even an input of 0 comes out as the minimum.
    v = std::clamp(v, minimum, 1.0f);
    // With an empty key the value is only returned and no history is kept.
    if (!key.empty()) {
        ConfidenceRecord record;
        record.stage = to;
        record.value = v;
        record.timestamp_ns = clock_->now_ns();
        record.key = key;
        record.reason = reason;
        record_propagation(key, record);
    }
    return v;
}

// Keys leave in the order they were first recorded, not the order they were last used. A new key
// beyond kMaxKeys evicts the oldest key with its whole history, and each key keeps only its newest
// kMaxRecordsPerKey records.
void ConfidencePropagator::record_propagation(const std::string& key, const ConfidenceRecord& record) {
    if (!std::isfinite(record.value)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = histories_.find(key);
    if (it == histories_.end()) {
        if (histories_.size() >= kMaxKeys) {
            histories_.erase(key_order_.front());
            key_order_.pop_front();
        }
        key_order_.push_back(key);
        // The stored position lets clear_propagation_history drop the key from the order without
        // searching.
        it = histories_.emplace(key, KeyHistory{{}, std::prev(key_order_.end())}).first;
    }
    auto& records = it->second.records;
    records.push_back(record);
    while (records.size() > kMaxRecordsPerKey) records.pop_front();
}

float ConfidencePropagator::apply_decay(float value, std::uint64_t last_update_ns, std::uint64_t now_ns) const {
    // Non-finite counts as 0 (+inf too: no confidence one could trust).
    value = util::finite_or_zero(value);
    // A zero stamp, a clock behind the stamp, or an age under one hour returns the value
    // unchanged.
    if (last_update_ns == 0 || now_ns <= last_update_ns || now_ns - last_update_ns < kPropagatorHourNs) return value;
    const auto config = get_decay_config();
    // Dividing before the cast truncates to whole hours, so 150 minutes counts as 2.
    const double hours = static_cast<double>((now_ns - last_update_ns) / kPropagatorHourNs);
    // A rate outside [0, 1] would make the factor negative or a gain.
    const double factor = std::clamp(1.0 - static_cast<double>(config.decay_rate_per_hour), 0.0, 1.0);
    // For example, rate 0.1 over 2 hours turns 0.8 into 0.8 * 0.9² = 0.648, which is then raised
    // to the floor if it falls below it.
    const float decayed = static_cast<float>(static_cast<double>(value) * std::pow(factor, hours));
    return std::max(decayed, cp_floor_of(config));
}

float ConfidencePropagator::reinforce_confidence(float value, float strength) const {
    const float boost = get_decay_config().reinforcement_boost;
    // Strength is clamped to [0, 1] and scales the boost. The sum is capped at 1 above but not
    // bounded below.
    const float v = util::finite_or_zero(value) + util::clamp_unit(util::finite_or_zero(strength)) * boost;
    return std::min(v, 1.0f);
}

std::vector<ConfidenceRecord> ConfidencePropagator::get_propagation_history(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = histories_.find(key);
    if (it == histories_.end()) return {};
    return {it->second.records.begin(), it->second.records.end()};
}

void ConfidencePropagator::clear_propagation_history(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = histories_.find(key);
    if (it == histories_.end()) return;
    key_order_.erase(it->second.order);
    histories_.erase(it);
}

// An unknown or empty history gives 0.5. Otherwise the result is count/10 plus the standard
// deviation, capped at 1: records 0.5, 0.7 and 0.9 give 0.3 + 0.163 ≈ 0.463. Ten or more records
// always give 1.
float ConfidencePropagator::calculate_uncertainty(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = histories_.find(key);
    if (it == histories_.end() || it->second.records.empty()) return 0.5f;
    const auto& records = it->second.records;
    const double n = static_cast<double>(records.size());
    double sum = 0.0;
    double sum_sq = 0.0;
    for (const auto& r : records) {
        sum += r.value;
        sum_sq += static_cast<double>(r.value) * r.value;
    }
    const double mean = sum / n;
    // Held at zero because the one-pass formula can round slightly below it.
    const double variance = std::max(sum_sq / n - mean * mean, 0.0);
    return static_cast<float>(std::min(n / 10.0 + std::sqrt(variance), 1.0));
}

void ConfidencePropagator::set_decay_config(const ConfidenceDecayConfig& config) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Non-finite fields keep the current values, and the swap is made under the same lock that
    // readers take.
    config_ = cp_sanitized(config, config_);
}

ConfidenceDecayConfig ConfidencePropagator::get_decay_config() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

}  // namespace velmor::core
