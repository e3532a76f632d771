// The real stores behind the query engine's narrow views: the storage engine's
// warm and archive tiers and the agent-claim service. The daemon's entry owns
// one of each next to the engine.
#pragma once

#include <string>
#include <vector>

#include "claims/agent_ingestion_service.h"
#include "query/collaborators.h"
#include "storage/storage_engine.h"

namespace velmor::query {

class StorageTiers final : public EdgeTiers {
public:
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

class ClaimService final : public ClaimQuery {
public:
    explicit ClaimService(const AgentIngestionService& service) : service_(service) {}
    std::vector<AgentClaim> query_claims(const std::string& session_filter, std::uint64_t since_ns) const override {
        return service_.query_claims(session_filter, since_ns, std::string());  // no status filter
    }

private:
    const AgentIngestionService& service_;
};

}  // namespace velmor::query
