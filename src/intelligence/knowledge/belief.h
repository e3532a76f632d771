// The belief engine's records: a belief with its confidence history, why a
// belief changed, a feedback source's track record and one belief's drift.
// The field names of Belief are the keys of the data export and import.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "intelligence/knowledge/provenance.h"

namespace velmor::intelligence {

enum class BeliefUpdateReason : std::uint32_t {
    NEW_FACT = 0,
    OBSERVATION_CONFIRMS = 1,
    OBSERVATION_CONTRADICTS = 2,
    USER_FEEDBACK = 3,
    LEARNING_UPDATE = 4,
    DECAY = 5,
    INFERENCE = 6,
    AGENT_CLAIM = 7,
};

// "new_fact" … "agent_claim"; "unknown" for any other value.
const char* belief_update_reason_to_string(BeliefUpdateReason reason);

struct Belief {
    struct HistoryEntry {
        double old_confidence = 0.0;
        double new_confidence = 0.0;
        std::string reason;
        std::uint64_t timestamp_ns = 0;
        std::vector<std::uint64_t> evidence_ids;
    };

    std::uint64_t id = 0;  // 0 never names a belief
    std::uint64_t created_at_ns = 0;
    std::uint64_t updated_at_ns = 0;
    std::string subject;
    std::string predicate;
    std::string object;
    double confidence = 0.0;
    double uncertainty = 0.0;
    std::vector<std::uint64_t> evidence_fact_ids;  // graph edge ids for graph-derived beliefs
    std::vector<std::uint64_t> evidence_belief_ids;
    std::vector<std::uint64_t> dependency_belief_ids;
    std::vector<std::uint64_t> dependent_belief_ids;
    Provenance provenance;
    std::vector<HistoryEntry> history;  // oldest first; the engine keeps the newest entries only
};

struct FeedbackSource {
    std::string source;
    std::uint64_t total_count = 0;
    std::uint64_t positive_count = 0;
    double quality = 0.0;  // positive_count / total_count
    std::uint64_t last_updated_ns = 0;
};

struct BeliftDriftMetrics {
    std::uint64_t belief_id = 0;
    double drift_score = 0.0;  // 0 to 1
    // Against age (0 the newest value), so positive means falling confidence.
    double slope = 0.0;
    std::uint64_t detected_at_ns = 0;
};

}  // namespace velmor::intelligence
