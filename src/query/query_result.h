// The answer to one executed query: a plain record that the engine fills for the
// command that ran and the reply protocol turns into one JSON line. Also the
// chain records of WHY and TRACE.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "claims/agent_claim.h"
#include "graph/graph_records.h"

namespace velmor::query {

// edge_type value of a chain step that has no linking edge (the first step).
inline constexpr std::uint8_t kNoEdge = 4;

struct ChainNode {
    Entity entity;
    std::uint8_t edge_type = kNoEdge;  // EdgeType 0..3 of the link to the previous step
    float confidence = 1.0f;
};

struct CausalChain {
    std::vector<ChainNode> nodes;  // queried entity first, root cause last
    float confidence = 0.0f;
    Entity root;
};

struct QueryResult {
    struct BlockerInfo {
        std::string src_name;
        std::uint32_t src_pid = 0;
        std::string dst_name;
        std::uint32_t dst_pid = 0;
        std::uint8_t edge_type = 0;
        std::uint64_t duration_ms = 0;
        std::uint8_t evidence_grade = 3;
        std::string source_backend;
    };

    struct AskEvidenceItem {
        std::string label;
        std::string kind;
        std::string app;
        std::uint64_t start_ms = 0;
        std::uint64_t end_ms = 0;
    };

    bool success = false;
    std::string message;
    std::string command;
    Entity root_cause;  // blank: confidence 1.0, stamped by the engine
    float root_cause_confidence = 0.0f;
    std::vector<ChainNode> chain;
    std::vector<BlockerInfo> blockers;
    std::map<std::string, std::string> daemon_status;
    std::map<std::string, std::uint64_t> graph_stats;
    std::string feedback_ack;
    std::string snapshot_path;
    std::vector<std::string> patterns;
    std::string investigation_report;
    std::string chain_source = "scorer";
    float reasoning_confidence = 0.0f;
    std::vector<ChainNode> reasoning_chain;
    bool partial = false;
    std::vector<AgentClaim> agent_claims;
    std::string integrity_warning;
    std::string answer;
    std::string explanation;
    double confidence = 0.0;
    std::vector<std::string> evidence_notes;
    std::vector<AskEvidenceItem> evidence;
    std::vector<std::pair<std::string, double>> alternatives;
};

}  // namespace velmor::query
