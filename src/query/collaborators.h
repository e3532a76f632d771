// Narrow views of the engines and stores the query engine consults. Each is held
// as a nullable pointer; the owning components (or small adapters) implement
// them, and tests use fakes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "claims/agent_claim.h"
#include "graph/graph_records.h"
#include "modes/operational_mode.h"
#include "reasoning/feedback_record.h"
#include "reasoning/investigation_report.h"

namespace velmor::query {

// Inference engine: its detected-pattern counter (an atomic load).
class PatternCounter {
public:
    virtual ~PatternCounter() = default;
    virtual std::uint64_t pattern_count() const = 0;
};

// Attention engine: entities in its score map, read as one value.
class AttentionCounter {
public:
    virtual ~AttentionCounter() = default;
    virtual std::uint64_t tracked_entity_count() const = 0;
};

// The learning engine's own record; the query engine builds it for FEEDBACK.
using FeedbackVerdict = learning::FeedbackVerdict;
using FeedbackRecord = learning::FeedbackRecord;

class FeedbackSink {
public:
    virtual ~FeedbackSink() = default;
    // May write a file and publish on the bus: never called under the graph's
    // lock. Whether the feedback reached the disk: false, errno set, when it
    // is held in memory only.
    virtual bool add_feedback(const FeedbackRecord& record) = 0;
};

// The investigation engine's own records; the engine reads one finished report.
using InvestigationEvidence = intelligence::EvidenceEntry;
using InvestigationHypothesis = intelligence::Hypothesis;
using InvestigationReport = intelligence::InvestigationReport;

class Investigator {
public:
    virtual ~Investigator() = default;
    // Runs one investigation on the caller's thread.
    virtual InvestigationReport investigate(const std::string& question) = 0;
};

// Warm and archive edge tiers of the storage engine.
class EdgeTiers {
public:
    virtual ~EdgeTiers() = default;
    virtual std::vector<CausalEdge> read_warm_edges(std::uint64_t start_ns, std::uint64_t end_ns) const = 0;
    virtual std::vector<CausalEdge> read_archive_edges(std::uint64_t start_ns, std::uint64_t end_ns) const = 0;
};

// Agent-claim service: claims of one agent session (any when empty) reported at
// or after since_ns.
class ClaimQuery {
public:
    virtual ~ClaimQuery() = default;
    virtual std::vector<AgentClaim> query_claims(const std::string& session_filter, std::uint64_t since_ns) const = 0;
};

// Intelligence scheduler: milliseconds its last pass took, and its mode.
class SchedulerControl {
public:
    virtual ~SchedulerControl() = default;
    virtual std::uint64_t last_run_ms() const = 0;
    virtual void set_mode(OperationalMode mode) = 0;
};

// Power reading kept for SHOW INFO.
struct PowerState {
    int battery_percent = -1;
    bool on_ac = true;
    bool lid_open = true;
};

}  // namespace velmor::query
