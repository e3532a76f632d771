// The socket's query path over the real parser and query engine: text is parsed
// on the pool worker, executed with the socket's priority on the runner, and
// answered through the reply protocol.
#pragma once

#include <functional>
#include <string>

#include "ipc/ipc_services.h"
#include "query/query_engine.h"

namespace velmor::ipc {

class EngineQueryService final : public QueryService {
public:
    explicit EngineQueryService(query::QueryEngine& engine) : engine_(engine) {}

    // Throws QueryParseError with the parser's message.
    std::function<std::string()> prepare(const std::string& text) override;
    std::string ask(const std::string& question) override;
    std::string collector_mode() const override { return engine_.collector_mode; }
    std::string collector_capabilities() const override { return engine_.collector_capabilities(); }

private:
    query::QueryEngine& engine_;
};

// The socket door of the agent ingestion service.
class IngestionClaimIntake final : public ClaimIntake {
public:
    explicit IngestionClaimIntake(AgentIngestionService& service) : service_(service) {}
    std::string submit_claim(AgentClaim claim, const AgentPeerIdentity& peer, std::string& error) override;

private:
    AgentIngestionService& service_;
};

}  // namespace velmor::ipc
