// Value records of the temporal causal graph: the confidence base, the node
// record Entity and the edge record CausalEdge. The graph owns them in its maps;
// every reader outside it receives copies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "collector/evidence_grade.h"
#include "graph/edge_type.h"

namespace velmor {

namespace core {

// Base of every record that carries a belief value.
class ConfidenceAware {
public:
    ConfidenceAware() = default;
    ConfidenceAware(const ConfidenceAware&) = default;
    ConfidenceAware(ConfidenceAware&&) = default;
    ConfidenceAware& operator=(const ConfidenceAware&) = default;
    ConfidenceAware& operator=(ConfidenceAware&&) = default;
    virtual ~ConfidenceAware() = default;

    float confidence = 1.0f;                      // 0 to 1
    std::uint64_t confidence_updated_ns = 0;      // wall-clock ns of the last change
};

}  // namespace core

// Only PROCESS is made by the graph; the others arrive through imports and
// snapshots, and any byte value read from a file is kept as it is.
enum class EntityKind : std::uint8_t { PROCESS = 0, THREAD = 1, LOCK = 2, CPU_CORE = 3 };

inline const char* entity_kind_to_string(EntityKind kind) {
    switch (kind) {
        case EntityKind::PROCESS: return "PROCESS";
        case EntityKind::THREAD: return "THREAD";
        case EntityKind::LOCK: return "LOCK";
        case EntityKind::CPU_CORE: return "CPU_CORE";
    }
    return "UNKNOWN";
}

struct EntityStateChange {
    std::uint64_t timestamp_ns = 0;
    std::string key;
    std::string old_value;
    std::string new_value;

    bool operator==(const EntityStateChange&) const = default;
};

struct ConfidenceChange {
    std::uint64_t timestamp_ns = 0;
    float old_confidence = 0.0f;
    float new_confidence = 0.0f;
    std::string reason;

    bool operator==(const ConfidenceChange&) const = default;
};

class Entity : public core::ConfidenceAware {
public:
    std::uint64_t id = 0;  // pid's low 24 bits in bits 32-55, mixed first-seen time below
    EntityKind type = EntityKind::PROCESS;
    std::uint32_t pid = 0;
    std::uint64_t reserved = 0;  // carried unchanged, never interpreted
    std::string name;
    std::uint64_t birth_ts = 0;
    std::uint64_t death_ts = 0;  // 0 while alive
    std::uint64_t edge_count = 0;
    std::uint64_t last_seen_ts = 0;
    std::map<std::string, std::string> attributes;
    std::vector<EntityStateChange> state_history;

    bool alive() const { return death_ts == 0; }
};

// Appends a confidence change, first letting the oldest go so the history
// keeps its bound.
void record_confidence_change(std::vector<ConfidenceChange>& history, ConfidenceChange change);

using OccurrencePeriod = std::pair<std::uint64_t, std::uint64_t>;  // (start, end); end 0 while open

class CausalEdge : public core::ConfidenceAware {
public:
    static constexpr std::size_t kMaxConfidenceHistory = 32;

    CausalEdge() = default;
    // touch_count is copied as a value so a copy counts on its own.
    CausalEdge(const CausalEdge& other);
    CausalEdge(CausalEdge&& other) noexcept;
    CausalEdge& operator=(const CausalEdge& other);
    CausalEdge& operator=(CausalEdge&& other) noexcept;
    ~CausalEdge() override = default;

    std::uint64_t id = 0;  // from 1; 0 until added
    EdgeType type = EdgeType::BLOCKS;
    std::uint64_t src_id = 0;
    std::uint64_t dst_id = 0;
    std::uint64_t start_ts = 0;
    std::uint64_t end_ts = 0;    // 0 while open
    std::uint64_t metadata = 0;  // resource key of the relation
    std::uint64_t occurrence_count = 1;
    // Oldest first, at most kMaxConfidenceHistory entries (the newest): every
    // writer drops the oldest first, and a snapshot keeps exactly as many.
    std::vector<ConfidenceChange> confidence_history;
    std::vector<OccurrencePeriod> occurrences;
    float decay_rate = 0.01f;
    EvidenceGrade evidence_grade = EvidenceGrade::L3;
    std::string source_backend;
    // Raised by queries under the graph's shared lock, hence atomic and mutable.
    mutable std::atomic<std::uint64_t> touch_count{0};
    bool unclaimed = false;
    std::string attributed_claim_id;

    bool is_open() const { return end_ts == 0; }
};

}  // namespace velmor
