// A competing explanation an investigation weighs, with the evidence for it.
// Evidence entries are the knowledge layer's own record (one definition).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "intelligence/knowledge/provenance.h"

namespace velmor::intelligence {

enum class HypothesisType : std::uint32_t {
    CAUSAL = 0,
    CORRELATIONAL = 1,
    COUNTERFACTUAL = 2,
    ANOMALY = 3,
    PREDICTIVE = 4,
};

// "Causal" … "Predictive"; empty for any other value.
const char* hypothesis_type_to_string(HypothesisType type);

struct Hypothesis {
    std::uint64_t id = 0;  // position given when generated, 1 to 4
    std::string description;
    float confidence = 0.0f;
    std::vector<EvidenceEntry> supporting_evidence;
    std::vector<EvidenceEntry> contradicting_evidence;
    std::vector<std::string> missing_evidence;
    std::vector<std::uint64_t> entity_ids;
    HypothesisType type = HypothesisType::CAUSAL;
    double uncertainty = 0.0;
    std::vector<std::string> assumptions;
    bool tested = false;
    bool test_passed = false;
};

}  // namespace velmor::intelligence
