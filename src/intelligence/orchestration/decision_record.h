// The records of the decision history: what kind of decision was taken, how it
// turned out, and the summary the decision routes serve. Shared by the replay
// engine, the coach, the cognitive phase, the web routes and Mirror Lens.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "intelligence/knowledge/provenance.h"

namespace velmor::intelligence {

enum class DecisionType : std::uint8_t {
    BELIEF_UPDATE = 0,
    INVESTIGATION = 1,
    PATTERN_ACCEPT = 2,
    PATTERN_REJECT = 3,
    ACTION_TAKEN = 4,
    RESOURCE_ALLOC = 5,
    PRIORITY_SHIFT = 6,
    HYPOTHESIS_TEST = 7,
};

// A record counts as evaluated once its outcome is anything but PENDING.
enum class Outcome : std::uint8_t {
    PENDING = 0,
    POSITIVE = 1,
    NEGATIVE = 2,
    NEUTRAL = 3,
    MIXED = 4,
};

// "BELIEF_UPDATE" … "HYPOTHESIS_TEST"; "UNKNOWN" for any other value.
const char* decision_type_to_string(DecisionType type);
// "PENDING" … "MIXED"; "UNKNOWN" for any other value.
const char* outcome_to_string(Outcome outcome);

struct DecisionRecord {
    std::uint64_t id = 0;  // given by the engine when stored
    DecisionType type = DecisionType::BELIEF_UPDATE;
    std::string action;
    std::string rationale;
    std::string alternative;
    double confidence_at_decision = 0.0;  // kept in [0, 1] when stored
    std::vector<std::uint64_t> evidence_ids;
    // Knowledge items whose confidence this decision's outcome bears on.
    std::vector<std::uint64_t> knowledge_item_ids;
    Outcome outcome = Outcome::PENDING;
    std::string outcome_description;
    double impact_score = 0.0;  // kept in [-1, 1]
    std::uint64_t evaluated_at_ns = 0;  // wall clock
    std::uint64_t decided_at_ns = 0;    // wall clock; 0 is stamped "now" when stored
    std::uint64_t duration_ns = 0;
    Provenance provenance;
    std::map<std::string, std::string> metadata;
};

struct DecisionSummary {
    std::uint64_t total_decisions = 0;
    std::uint64_t evaluated_count = 0;
    std::uint64_t positive_count = 0;
    std::uint64_t negative_count = 0;
    std::uint64_t pending_count = 0;
    double avg_impact = 0.0;
    // positive / (positive + negative); 0 when neither occurs.
    double accuracy_rate = 0.0;
    // Only the types that occur.
    std::map<DecisionType, std::uint64_t> type_distribution;
};

}  // namespace velmor::intelligence
