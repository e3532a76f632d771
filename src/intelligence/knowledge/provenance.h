// Where a record came from: the origin kinds with their text names, the
// provenance record embedded by value in knowledge items, beliefs, entities,
// episodes and forecasts, and the evidence entry that explained results cite.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmor::intelligence {

enum class ProvenanceSource : std::uint32_t {
    COLLECTOR = 0,
    OBSERVATION = 1,
    INFERENCE_ENGINE = 2,
    ATTENTION_ENGINE = 3,
    MEMORY_ENGINE = 4,
    REASONING_ENGINE = 5,
    INVESTIGATION_ENGINE = 6,
    LEARNING_ENGINE = 7,
    PREDICTION_ENGINE = 8,
    BELIEF_ENGINE = 9,
    WORLD_MODEL = 10,
    USER_FEEDBACK = 11,
    CONNECTOR = 12,
    AI_AGENT = 13,
    // What the knowledge-store reader gives a source name it does not know.
    UNKNOWN = 14,
};

// "collector" … "ai_agent"; "unknown" for any other value.
const char* provenance_source_to_string(ProvenanceSource source);

struct Provenance {
    std::uint64_t id = 0;
    ProvenanceSource source = ProvenanceSource::COLLECTOR;
    std::string source_id;
    std::uint64_t timestamp_ns = 0;
    std::vector<std::uint64_t> evidence_ids;
    std::string description;
    double confidence = 0.0;
};

// One piece of evidence behind an explained result.
struct EvidenceEntry {
    std::uint64_t id = 0;
    std::string description;
    double relevance = 0.0;
    double confidence = 0.0;
    Provenance provenance;
};

}  // namespace velmor::intelligence
