// Parser, engine and reply protocol behind the socket's query seam.

#include "ipc/engine_query_service.h"

#include <memory>
#include <utility>

#include "claims/agent_ingestion_service.h"
#include "ipc/protocol.h"
#include "query/vql_parser.h"

namespace velmor::ipc {

namespace {

std::string reply_for(const query::QueryResult& result) {
    if (result.success) return Protocol::serialize_result(result);
    return Protocol::serialize_error(result.message);
}

}  // namespace

std::function<std::string()> EngineQueryService::prepare(const std::string& text) {
    auto parsed = std::make_shared<const query::ParsedQuery>(query::VqlParser::parse(text));
    return [this, parsed] { return reply_for(engine_.execute(*parsed, query::QueryPriority::BATCH)); };
}

std::string EngineQueryService::ask(const std::string& question) {
    // Read by the parser as the text line and the web's ask routes are, so one
    // question reaches the engine as the same words (padding trimmed, runs of
    // white space one blank) whichever door it came through.
    const query::ParsedQuery q = query::VqlParser::parse("ASK " + question);
    query::QueryResult result = engine_.execute(q, query::QueryPriority::BATCH);
    result.command = "ASK";
    if (result.success) return Protocol::serialize_result(result);
    return Protocol::serialize_error(result.message.empty() ? std::string("ask failed") : result.message);
}

std::string IngestionClaimIntake::submit_claim(AgentClaim claim, const AgentPeerIdentity& peer, std::string& error) {
    return service_.submit_claim(std::move(claim), peer, error);
}

}  // namespace velmor::ipc
