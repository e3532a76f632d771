// The journal's views on the HTTP API: the briefing, the timeline and Recall
// search (documents built elsewhere, served unchanged), live statistics of one
// application and the graded agent claims.

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "briefing/briefing_document.h"
#include "briefing/journal_names.h"
#include "briefing/timeline_document.h"
#include "briefing/timeline_search.h"
#include "claims/agent_claim.h"
#include "claims/agent_ingestion_service.h"
#include "graph/temporal_graph.h"
#include "query/query_engine.h"
#include "util/json_escape.h"
#include "web/request_helpers.h"
#include "web/web_handler.h"

namespace velmor::web {

namespace {

// Bounds and defaults for the list routes' "limit" parameter, passed to clamped_int_param as its
// lowest, highest and default values; 500 and 100 also fit the int32 casts below.
constexpr std::int64_t kTimelineMax = 500;
constexpr std::int64_t kTimelineDefault = 50;
constexpr std::int64_t kSearchMax = 100;
constexpr std::int64_t kSearchDefault = 20;
constexpr std::uint64_t kNsPerSecond = 1'000'000'000ULL;

// The message goes into the body as it is given, so it suits fixed texts like those used below.
WebResponse json_error(int status, std::string_view message) {
    return WebResponse(status, "application/json",
                       "{\"status\":\"error\",\"message\":\"" + std::string(message) + "\"}");
}

// Seconds as nanoseconds; a bound too far ahead to count in nanoseconds stays
// the farthest one rather than wrapping round into the past.
std::uint64_t seconds_to_ns(std::uint64_t seconds) {
    // The largest seconds value that converts exactly is UINT64_MAX / 10^9 = 18,446,744,073. One
    // more second is pinned to UINT64_MAX. For example, 60 becomes 60,000,000,000.
    return seconds > UINT64_MAX / kNsPerSecond ? UINT64_MAX : seconds * kNsPerSecond;
}

// Appends one claim object to the end of out without clearing it, so the caller adds the
// separators. Enum members are written as quoted names by their *_str functions, ids and times as
// bare numbers, and the status goes out under the key "evidence_grade".
void append_claim(std::string& out, const AgentClaim& c) {
    out += "{\"claim_id\":\"" + util::json_escape(c.claim_id) + "\",\"agent_id\":\"" + util::json_escape(c.agent_id) +
           "\",\"agent_session_id\":\"" + util::json_escape(c.agent_session_id) + "\",\"claim_type\":\"" +
           claim_type_str(c.claim_type) + "\",\"claimed_action\":{\"path\":\"" +
           util::json_escape(c.claimed_action.path) + "\",\"inode\":\"" + util::json_escape(c.claimed_action.inode) +
           "\",\"pid\":" + std::to_string(c.claimed_action.pid) + "},\"claimed_outcome\":\"" +
           claimed_outcome_str(c.claimed_outcome) + "\",\"reported_at_ns\":" + std::to_string(c.reported_at_ns) +
           ",\"evidence_grade\":\"" + claim_status_str(c.status) +
           "\",\"match_confidence\":" + stream_number(static_cast<double>(c.match_confidence)) +
           ",\"corroborating_event_id\":" + std::to_string(c.corroborating_event_id) + ",\"conflict_type\":\"" +
           conflict_type_str(c.conflict_type) + "\",\"possible_match_id\":" + std::to_string(c.possible_match_id) +
           "}";
}

}  // namespace

// Each request gets a fresh context that shares the handler's store pointers, null ones included.
// The collector fields are filled only when a query engine exists; otherwise they keep
// BriefingContext's defaults.
briefing::BriefingContext WebHandler::make_briefing_context() const {
    briefing::BriefingContext context;
    context.graph = graph;
    context.attention = attention_engine;
    context.memory = memory_engine;
    context.activity = activity_store;
    context.agents = agent_ingestion;
    context.clock = clock_;
    if (query_engine) {
        context.collector_mode = query_engine->collector_mode;
        context.collector_capabilities = query_engine->collector_capabilities();
    }
    return context;
}

WebResponse WebHandler::handle_briefing_api(const std::string&) {
    return json_response(briefing::build_briefing_json(make_briefing_context()));
}

WebResponse WebHandler::handle_timeline_api(const std::string& path) {
    const auto limit = detail::clamped_int_param(path, "limit", 1, kTimelineMax, kTimelineDefault);
    const std::uint64_t before_ms = detail::unsigned_param(path, "before_ms");
    return json_response(
        briefing::build_timeline_json(make_briefing_context(), static_cast<std::int32_t>(limit), before_ms, true));
}

WebResponse WebHandler::handle_timeline_search_api(const std::string& path) {
    const auto limit = detail::clamped_int_param(path, "limit", 1, kSearchMax, kSearchDefault);
    return json_response(briefing::build_timeline_search_json(make_briefing_context(), detail::query_param(path, "q"),
                                                              static_cast<std::int32_t>(limit)));
}

// The app parameter is required (400 without it). Live process figures are added only when
// stats_for_app_name found the app. graph_events is the largest edge_count among living entities
// whose abstracted name equals the abstracted app name. For example, two matching entities with 12
// and 40 edges give 40.
WebResponse WebHandler::handle_moment_stats_api(const std::string& path) {
    const std::string app = detail::query_param(path, "app");
    if (app.empty()) return json_error(400, "app query required");
    const std::string display = briefing::abstract_app_name(app);

    std::string body = "{\"status\":\"ok\",\"app\":\"" + util::json_escape(display) + "\"";
    const darwin::ProcStats stats = darwin::stats_for_app_name(app, proc_stats_source);
    body += ",\"running\":";
    body += stats.found ? "true" : "false";
    if (stats.found) {
        body += ",\"pid\":" + std::to_string(stats.pid) + ",\"cpu_percent\":" + stream_number(stats.cpu_percent) +
                ",\"memory_mb\":" + stream_number(stats.memory_mb);
    }

    std::uint64_t graph_events = 0;
    if (graph) {
        // A writer may hold the graph for long; the figure is worth a bounded
        // wait only, after which the route answers without it.
        std::shared_lock<GraphMutex> lock(graph->mutex, std::defer_lock);
        // If the bounded wait fails, the lock is not owned and graph_events stays 0. The same 0 is
        // sent when no entity matches.
        lock_graph_within_wait(lock);
        if (lock.owns_lock()) {
            for (const auto& [id, entity] : graph->entities) {
                // Skipping counts that cannot beat the current best avoids the name abstraction
                // for most entities. Entities with 0 edges are never compared.
                if (!entity.alive() || entity.edge_count <= graph_events) continue;
                if (briefing::abstract_app_name(entity.name) == display) graph_events = entity.edge_count;
            }
        }
    }
    // Closes the object that was opened with "status" above.
    body += ",\"graph_events\":" + std::to_string(graph_events) + "}";
    return json_response(std::move(body));
}

WebResponse WebHandler::handle_agent_activity_api(const WebRequest& request) {
    // Authentication is checked before any claim is read, so an unauthorized caller learns nothing
    // but the 401.
    if (!check_auth(request)) return json_error(401, "unauthorized");
    const std::string& path = request.path;
    std::vector<AgentClaim> claims;
    // Without an ingestion service the reply is an empty list, "[]". Session and grade are passed
    // through as raw query text, and "since" is converted from seconds to nanoseconds.
    if (agent_ingestion) {
        claims = agent_ingestion->query_claims(detail::query_param(path, "session"),
                                               seconds_to_ns(detail::unsigned_param(path, "since")),
                                               detail::query_param(path, "grade"));
    }
    std::string body = "[";
    for (std::size_t i = 0; i < claims.size(); ++i) {
        // A comma goes before every element except the first, giving a valid JSON array for any
        // count.
        if (i) body += ',';
        append_claim(body, claims[i]);
    }
    body += ']';
    return json_response(std::move(body));
}

}  // namespace velmor::web
