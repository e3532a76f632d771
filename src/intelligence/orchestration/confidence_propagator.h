// Carries a confidence from one processing stage to another, scaled by fixed
// per-stage factors and floored at a minimum, and keeps a short history of
// propagations per key. Also time decay, reinforcement and an uncertainty
// estimate over a key's history. The orchestrator owns one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/clock.h"

namespace velmor::core {

enum class ConfidenceStage : std::uint8_t {
    STAGE_0 = 0,
    STAGE_1 = 1,
    STAGE_2 = 2,
    STAGE_3 = 3,
    STAGE_4 = 4,
};

// Defaults are the values the orchestrator builds its propagator with.
struct ConfidenceDecayConfig {
    float decay_rate_per_hour = 0.05f;   // fraction lost per whole hour
    float minimum_confidence = 0.1f;     // floor of propagated and decayed values
    float reinforcement_boost = 0.15f;   // largest gain of one reinforcement
    std::uint64_t decay_window_ns = 86400000000000ULL;  // reported only
};

struct ConfidenceRecord {
    ConfidenceStage stage = ConfidenceStage::STAGE_0;  // the target stage
    float value = 0.0f;
    std::uint64_t timestamp_ns = 0;  // wall clock
    std::string key;
    std::string reason;
};

class ConfidencePropagator {
public:
    static constexpr std::size_t kMaxRecordsPerKey = 100;
    // One key per orchestrator cycle would otherwise grow without end; the
    // oldest key leaves first.
    static constexpr std::size_t kMaxKeys = 1000;

    explicit ConfidencePropagator(ConfidenceDecayConfig config = {},
                                  const util::Clock& clock = util::SystemClock::instance());

    ConfidencePropagator(const ConfidencePropagator&) = delete;
    ConfidencePropagator& operator=(const ConfidencePropagator&) = delete;

    // Records under key unless it is empty.
    float propagate_confidence(float value, ConfidenceStage from, ConfidenceStage to,
                               const std::string& key, const std::string& reason);
    static float get_stage_adjustment(ConfidenceStage stage);
    void record_propagation(const std::string& key, const ConfidenceRecord& record);
    float apply_decay(float value, std::uint64_t last_update_ns, std::uint64_t now_ns) const;
    float reinforce_confidence(float value, float strength) const;
    std::vector<ConfidenceRecord> get_propagation_history(const std::string& key) const;
    void clear_propagation_history(const std::string& key);
    float calculate_uncertainty(const std::string& key) const;

    void set_decay_config(const ConfidenceDecayConfig& config);
    ConfidenceDecayConfig get_decay_config() const;

private:
    struct KeyHistory {
        std::deque<ConfidenceRecord> records;  // oldest first
        std::list<std::string>::iterator order;
    };

    const util::Clock* clock_;
    mutable std::mutex mutex_;
    ConfidenceDecayConfig config_;
    std::unordered_map<std::string, KeyHistory> histories_;
    std::list<std::string> key_order_;  // oldest key first
};

}  // namespace velmor::core

namespace velmor::intelligence {
using core::ConfidenceDecayConfig;
using core::ConfidencePropagator;
using core::ConfidenceRecord;
using core::ConfidenceStage;
}  // namespace velmor::intelligence
