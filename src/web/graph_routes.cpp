// Pages of the graph's entity and edge tables, its statistics and query
// metrics, and the histories of one entity or edge. Everything read from the
// graph is read and formatted under one hold of its shared lock, so a page
// agrees with the counts written beside it.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "graph/temporal_graph.h"
#include "query/metrics_collector.h"
#include "util/clock.h"
#include "util/json_escape.h"
#include "web/graph_json.h"
#include "web/request_helpers.h"
#include "web/web_handler.h"

namespace velmor::web {

using namespace std::string_view_literals;

namespace {

using detail::append_u64;

constexpr std::string_view kGraphPath = "/api/v1/graph";
constexpr std::string_view kEntitiesPrefix = "/api/v1/entities/";
constexpr std::string_view kEdgesPrefix = "/api/v1/edges/";
constexpr std::string_view kHistorySuffix = "/history";
// Page bounds handed to parse_page: 100 entries when no limit is given, never more than 500.
constexpr std::uint32_t kDefaultPageLimit = 100;
constexpr std::uint32_t kMaxPageLimit = 500;
// Bytes of one written node or edge, near enough to reserve a page once.
constexpr std::size_t kObjectBytes = 260;

// The message is placed in the body unchanged; every caller in this file passes a fixed literal.
WebResponse error_reply(int status, std::string_view message) {
    std::string body = "{\"status\":\"error\",\"message\":\"";
    body += message;
    body += "\"}"sv;
    return WebResponse(status, "application/json", std::move(body));
}

// With no '?', find returns npos and substr(0, npos) keeps the whole path.
std::string_view before_query(std::string_view path) { return path.substr(0, path.find('?')); }

void append_node(std::string& out, const Entity& entity) {
    out += "{\"id\":"sv;
    append_u64(out, entity.id);
    out += ",\"name\":\""sv;
    detail::append_json_text(out, entity.name);
    out += "\",\"pid\":"sv;
    append_u64(out, entity.pid);
    out += ",\"type\":\""sv;
    // Every kind other than PROCESS is labelled "RESOURCE", so threads, locks and CPU cores share
    // one label here.
    out += entity.type == EntityKind::PROCESS ? "PROCESS" : "RESOURCE";
    out += "\",\"birth_ts\":"sv;
    append_u64(out, entity.birth_ts);
    out += ",\"death_ts\":"sv;
    append_u64(out, entity.death_ts);
    out += '}';
}

// Up to page.limit objects after the first page.offset entries; the walk stops
// there, so a page costs its offset plus its page, never the whole table.
template <class Table, class Write>
std::size_t append_page(std::string& out, const Table& table, const detail::Page& page, Write write) {
    // Entries are walked in the table's own iteration order, so the same offset names the same
    // entries only while the table is unchanged between requests. The limit test comes before the
    // skip, and parse_page keeps the limit at least 1.
    std::size_t skipped = 0, written = 0;
    for (const auto& [id, record] : table) {
        if (written == page.limit) break;
        if (skipped < page.offset) {
            ++skipped;
            continue;
        }
        // A comma goes before every object but the first, so an empty page writes "[]".
        if (written > 0) out += ',';
        write(out, record);
        ++written;
    }
    return written;
}

void append_pagination(std::string& out, const detail::Page& page, std::size_t total_nodes, std::size_t total_edges,
                       std::size_t nodes_written, std::size_t edges_written) {
    out += ",\"pagination\":{\"offset\":"sv;
    append_u64(out, page.offset);
    out += ",\"limit\":"sv;
    append_u64(out, page.limit);
    out += ",\"total_nodes\":"sv;
    append_u64(out, total_nodes);
    out += ",\"total_edges\":"sv;
    append_u64(out, total_edges);
    out += ",\"has_more_nodes\":"sv;
    // There is more when the entries before and on this page fall short of the total. For example,
    // offset 100, 100 written and total 250 give 200 < 250, which is true.
    out += nodes_written + page.offset < total_nodes ? "true" : "false";
    out += ",\"has_more_edges\":"sv;
    out += edges_written + page.offset < total_edges ? "true" : "false";
    out += '}';
}

void append_metrics(std::string& out) {
    // The names in a fixed order: the collector's table has none of its own.
    static constexpr const char* kNames[] = {
        "query_total",        "query_why",          "query_trace",       "query_show_blockers",
        "query_replay",       "query_show_info",    "query_failed",      "query_avg_time_us",
        "query_max_time_us",  "graph_entity_count", "graph_edge_count",  "graph_active_edges",
        "graph_events_processed"};
    // The collector's whole table is copied once, and each name is then looked up in it.
    const auto table = query::MetricsCollector::instance().get_all_metrics();
    out += ",\"metrics\":{"sv;
    bool first = true;
    for (const char* name : kNames) {
        auto it = table.find(name);
        // A name the collector does not hold yet is left out rather than written as zero.
        if (it == table.end()) continue;
        if (!first) out += ',';
        first = false;
        out += '"';
        out += name;
        out += "\":"sv;
        // The stored value is appended as it is, without quotes.
        out += it->second;
    }
    out += '}';
}

bool edge_matches(const CausalEdge& edge, std::string_view type, std::uint64_t t_start, std::uint64_t t_end) {
    // The type must match the edge's exact text form. A t_end of 0 means no upper bound, and a
    // t_start of 0 means no lower bound. An edge with end_ts 0 passes the start test whatever
    // t_start is.
    if (!type.empty() && type != edge_type_to_string(edge.type)) return false;
    if (t_end != 0 && edge.start_ts > t_end) return false;
    // For example, t_start=100 drops an edge that ended at 50 but keeps one still open (end_ts 0).
    if (t_start != 0 && edge.end_ts != 0 && edge.end_ts < t_start) return false;
    return true;
}

// The id between the prefix and "/history" by its leading digits; nothing when
// it is empty, starts with anything but a digit or passes 64 bits.
bool history_id(std::string_view path, std::string_view prefix, std::uint64_t& id) {
    // "/api/v1/entities/history" passes the router's two tests with no id at all.
    if (path.size() < prefix.size() + kHistorySuffix.size()) return false;
    // For "/api/v1/entities/42/history", the text between prefix and suffix is "42". The size test
    // above keeps this length from going negative.
    const std::string_view text = path.substr(prefix.size(), path.size() - prefix.size() - kHistorySuffix.size());
    const std::optional<std::uint64_t> read = detail::leading_u64(text);
    if (!read) return false;
    id = *read;
    return true;
}

}  // namespace

void WebHandler::install_graph_routes() {
    // The routes are keyed by prefix, and each lambda captures this, so the handler must outlive
    // its routes.
    install(kGraphPath, [this](const WebRequest& r) { return handle_graph_api(r.path); });
    install(kEntitiesPrefix, [this](const WebRequest& r) { return handle_entity_history_api(r.path); });
    install(kEdgesPrefix, [this](const WebRequest& r) { return handle_edge_history_api(r.path); });
}

WebResponse WebHandler::handle_graph_api(const std::string& path) {
    // Routes are matched on the path without its query, while parse_page and the filters below
    // still read parameters from the full path.
    const std::string_view sub = before_query(path);
    std::string body = "{\"status\":\"ok\"";

    // Metrics are answered before the graph test, so they work even when there is no graph.
    if (sub == "/api/v1/graph/metrics") {
        append_metrics(body);
        body += '}';
        return json_response(std::move(body));
    }

    const bool whole = sub == kGraphPath;
    const bool nodes_only = sub == "/api/v1/graph/nodes";
    const bool edges_only = sub == "/api/v1/graph/edges";
    const bool stats = sub == "/api/v1/graph/stats";
    // A missing graph and an unknown sub-path both return status "ok" with an "error" field, not
    // an error status.
    if (!graph || !(whole || nodes_only || edges_only || stats)) {
        body += ",\"error\":\"unknown endpoint\"}"sv;
        return json_response(std::move(body));
    }

    if (stats) {
        // Each figure stays 0 unless the lock is obtained.
        std::uint64_t entity_count = 0, edge_count = 0, active = 0, avg_in = 0, avg_out = 0;
        // One attempt: the figures are worth no wait, and zeros say "not now".
        std::shared_lock<GraphMutex> lock(graph->mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            // Counts the graph keeps as it changes: no walk under the lock.
            entity_count = graph->entities.size();
            edge_count = graph->edges.size();
            active = graph->open_edge_start.size();
            if (entity_count > 0) {
                // Integer division truncates: 10 indexed ends over 4 entities gives 2. Out-degree
                // is written as the same figure as in-degree.
                avg_in = graph->indexed_edge_ends() / entity_count;
                avg_out = avg_in;
            }
        }
        body += ",\"stats\":{\"entity_count\":"sv;
        append_u64(body, entity_count);
        body += ",\"edge_count\":"sv;
        append_u64(body, edge_count);
        body += ",\"active_edges\":"sv;
        append_u64(body, active);
        body += ",\"avg_in_degree\":"sv;
        append_u64(body, avg_in);
        body += ",\"avg_out_degree\":"sv;
        append_u64(body, avg_out);
        body += "}}"sv;
        return json_response(std::move(body));
    }

    const detail::Page page = detail::parse_page(path, kDefaultPageLimit, kMaxPageLimit);
    // Read before the lock: nothing of the request is parsed while others wait.
    const std::string type = edges_only ? detail::query_param(path, "edge_type") : std::string();
    const std::uint64_t t_start = edges_only ? detail::unsigned_param(path, "t_start") : 0;
    const std::uint64_t t_end = edges_only ? detail::unsigned_param(path, "t_end") : 0;

    // For example, the whole graph with limit 500 reserves 64 + 260 × 500 × 2 = 260,064 bytes.
    body.reserve(64 + kObjectBytes * page.limit * (whole ? 2 : 1));

    // The same bound as the moment statistics' wait.
    std::shared_lock<GraphMutex> lock(graph->mutex, std::defer_lock);
    // If the shared lock is not obtained within the wait, a busy reply is returned and nothing is
    // read.
    if (!lock_graph_within_wait(lock)) return graph_busy_response();

    // Both totals are read under the same lock as the pages, so they agree with the pages.
    const std::size_t total_nodes = graph->entities.size();
    const std::size_t total_edges = graph->edges.size();

    if (edges_only) {
        // One pass counts every match and writes the page's share of them.
        std::size_t matching = 0, written = 0;
        body += ",\"edges\":["sv;
        for (const auto& [id, edge] : graph->edges) {
            if (!edge_matches(edge, type, t_start, t_end)) continue;
            // matching counts every edge that passes the filter, including those past the page.
            // After the page fills, the loop keeps counting without writing. With offset 10, limit
            // 5 and 40 matches, matches 1 to 10 are skipped, 11 to 15 are written, and matching
            // ends at 40.
            if (matching++ < page.offset || written == page.limit) continue;
            if (written > 0) body += ',';
            detail::append_edge_json(body, edge);
            ++written;
        }
        body += ']';
        // The filtered count goes in the total_edges place, so has_more_edges follows the filter.
        // No nodes are written here, so the node count written is 0.
        append_pagination(body, page, total_nodes, matching, 0, written);
        body += '}';
        return json_response(std::move(body));
    }

    body += ",\"nodes\":["sv;
    // One offset and limit apply separately to the node table and the edge table, so one page can
    // hold up to limit nodes and limit edges.
    const std::size_t nodes_written = append_page(body, graph->entities, page, append_node);
    body += ']';
    std::size_t edges_written = 0;
    if (whole) {
        body += ",\"edges\":["sv;
        edges_written = append_page(body, graph->edges, page, detail::append_edge_json);
        body += ']';
    }
    append_pagination(body, page, total_nodes, total_edges, nodes_written, edges_written);
    // The lock is released after the last graph read; only the closing brace is added after it.
    lock.unlock();
    body += '}';
    return json_response(std::move(body));
}

WebResponse WebHandler::handle_entity_history_api(const std::string& path) {
    const std::string_view p = before_query(path);
    // A wrong path shape gives 404 before the id is read, and an unreadable id gives 400. On any
    // early return after locking, the lock is released when it leaves scope.
    if (!graph || !detail::starts_with(p, kEntitiesPrefix) || !detail::ends_with(p, kHistorySuffix)) {
        return error_reply(404, "not found");
    }
    std::uint64_t id = 0;
    if (!history_id(p, kEntitiesPrefix, id)) return error_reply(400, "invalid entity id");

    std::shared_lock<GraphMutex> lock(graph->mutex, std::defer_lock);
    if (!lock_graph_within_wait(lock)) return graph_busy_response();
    auto it = graph->entities.find(id);
    if (it == graph->entities.end()) return error_reply(404, "entity not found");

    std::string body = "{\"status\":\"ok\",\"entity_id\":";
    append_u64(body, id);
    body += ",\"state_history\":["sv;
    bool first = true;
    // Changes are written in the order the entity stores them.
    for (const EntityStateChange& change : it->second.state_history) {
        if (!first) body += ',';
        first = false;
        body += "{\"timestamp_ns\":"sv;
        append_u64(body, change.timestamp_ns);
        body += ",\"state_name\":\""sv;
        detail::append_json_text(body, change.key);
        body += "\",\"old_value\":\""sv;
        detail::append_json_text(body, change.old_value);
        body += "\",\"new_value\":\""sv;
        detail::append_json_text(body, change.new_value);
        body += "\"}"sv;
    }
    lock.unlock();
    body += "]}"sv;
    return json_response(std::move(body));
}

WebResponse WebHandler::handle_edge_history_api(const std::string& path) {
    const std::string_view p = before_query(path);
    if (!graph || !detail::starts_with(p, kEdgesPrefix) || !detail::ends_with(p, kHistorySuffix)) {
        return error_reply(404, "not found");
    }
    std::uint64_t id = 0;
    if (!history_id(p, kEdgesPrefix, id)) return error_reply(400, "invalid edge id");

    std::shared_lock<GraphMutex> lock(graph->mutex, std::defer_lock);
    if (!lock_graph_within_wait(lock)) return graph_busy_response();
    auto it = graph->edges.find(id);
    // An id that reads well but is absent from the edge table is a 404, not a 400.
    if (it == graph->edges.end()) return error_reply(404, "edge not found");

    std::string body = "{\"status\":\"ok\",\"edge_id\":";
    append_u64(body, id);
    body += ",\"confidence_history\":["sv;
    bool first = true;
    for (const ConfidenceChange& change : it->second.confidence_history) {
        if (!first) body += ',';
        first = false;
        body += "{\"timestamp_ns\":"sv;
        append_u64(body, change.timestamp_ns);
        body += ",\"old_confidence\":"sv;
        // The number text comes from stream_number as it stands; this file does not check it for
        // finiteness.
        body += stream_number(change.old_confidence);
        body += ",\"new_confidence\":"sv;
        body += stream_number(change.new_confidence);
        body += ",\"reason\":\""sv;
        detail::append_json_text(body, change.reason);
        body += "\"}"sv;
    }
    lock.unlock();
    body += "]}"sv;
    return json_response(std::move(body));
}

}  // namespace velmor::web
