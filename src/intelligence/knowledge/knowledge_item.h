// The unit of the knowledge store: a subject-predicate-object statement with
// its confidence, supporting items, origin and confidence history, and the
// chain a provenance trace builds from such items.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "intelligence/knowledge/provenance.h"

namespace velmor::intelligence {

struct KnowledgeItem {
    enum class Type : std::uint8_t {
        FACT = 0,
        BELIEF = 1,
        PATTERN = 2,
        OBSERVATION = 3,
        INFERENCE = 4,
        USER_CLAIM = 5,
    };

    struct ConfidenceSnapshot {
        double confidence = 0.0;
        double uncertainty = 0.0;
        std::uint64_t timestamp_ns = 0;  // wall-clock ns
        std::string reason;
    };

    std::uint64_t id = 0;
    Type type = Type::FACT;
    std::string subject;
    std::string predicate;
    std::string object;
    std::string description;
    double confidence = 0.0;
    double uncertainty = 0.0;
    std::vector<std::uint64_t> evidence_ids;
    Provenance provenance;
    std::uint64_t created_at_ns = 0;  // wall-clock ns; 0 handed to the store: now
    std::uint64_t updated_at_ns = 0;  // wall-clock ns; 0 handed to the store: created_at_ns
    std::vector<ConfidenceSnapshot> confidence_history;  // oldest first

    // subject + "|" + predicate + "|" + object, taken as they are: two items
    // whose parts hold a bar can share a key.
    std::string get_natural_key() const;
};

// "FACT" … "USER_CLAIM"; "UNKNOWN" for any other value.
const char* knowledge_type_to_string(KnowledgeItem::Type type);

struct ProvenanceChain {
    struct ChainNode {
        std::uint64_t item_id = 0;
        std::string description;
        double confidence = 0.0;
        std::string source_label;
    };

    std::uint64_t root_item_id = 0;
    std::vector<ChainNode> nodes;  // supporting items first, the root last
    double overall_confidence = 1.0;
    std::string narrative;
    bool complete = true;
};

}  // namespace velmor::intelligence
