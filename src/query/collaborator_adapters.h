// The real stores behind the query engine's narrow views: the storage engine's
// warm and archive tiers, the agent-claim service, and the perception engines
// and intelligence scheduler. The daemon's entry owns one of each next to the
// engine (the intelligence stack the last three).
#pragma once

#include <string>
#include <vector>

#include <algorithm>
#include <cstdint>

#include "claims/agent_ingestion_service.h"
#include "modes/intelligence_scheduler.h"
#include "perception/attention_engine.h"
#include "perception/inference_engine.h"
#include "query/collaborators.h"
#include "storage/storage_engine.h"

namespace velmor::query {

// A tier the storage engine has not opened reads as no edges, not as an error.
class StorageTiers final : public EdgeTiers {
public:
    // Holds a reference, so the storage engine must outlive the adapter; each adapter below does
    // the same with its own source.
    explicit StorageTiers(const storage::StorageEngine& engine) : engine_(engine) {}
    std::vector<CausalEdge> read_warm_edges(std::uint64_t start_ns, std::uint64_t end_ns) const override {
        return engine_.warm ? engine_.warm->read_edges(start_ns, end_ns) : std::vector<CausalEdge>{};
    }
    std::vector<CausalEdge> read_archive_edges(std::uint64_t start_ns, std::uint64_t end_ns) const override {
        return engine_.archive ? engine_.archive->read_edges(start_ns, end_ns) : std::vector<CausalEdge>{};
    }

private:
    const storage::StorageEngine& engine_;
};

// Forwards claim queries, always with an empty status argument.
class ClaimService final : public ClaimQuery {
public:
    explicit ClaimService(const AgentIngestionService& service) : service_(service) {}
    std::vector<AgentClaim> query_claims(const std::string& session_filter, std::uint64_t since_ns) const override {
        return service_.query_claims(session_filter, since_ns, std::string());  // no status filter
    }

private:
    const AgentIngestionService& service_;
};

class InferencePatterns final : public PatternCounter {
public:
    explicit InferencePatterns(const inference::InferenceEngine& engine) : engine_(engine) {}
    // Forwards the engine's counter unchanged.
    std::uint64_t pattern_count() const override { return engine_.patterns_detected(); }

private:
    const inference::InferenceEngine& engine_;
};

class AttentionEntities final : public AttentionCounter {
public:
    explicit AttentionEntities(const attention::AttentionEngine& engine) : engine_(engine) {}
    // Forwards entity_count unchanged.
    std::uint64_t tracked_entity_count() const override { return engine_.entity_count(); }

private:
    const attention::AttentionEngine& engine_;
};

// Holds a non-const reference because set_mode changes the scheduler.
class SchedulerHandle final : public SchedulerControl {
public:
    explicit SchedulerHandle(IntelligenceScheduler& scheduler) : scheduler_(scheduler) {}
    std::uint64_t last_run_ms() const override {
        // A negative value becomes 0 instead of wrapping: -1 cast straight to unsigned would read
        // 18446744073709551615.
        return static_cast<std::uint64_t>(std::max<std::int64_t>(0, scheduler_.last_run_ms()));
    }
    // Passes the mode on as given.
    void set_mode(OperationalMode mode) override { scheduler_.set_mode(mode); }

private:
    IntelligenceScheduler& scheduler_;
};

}  // namespace velmor::query
