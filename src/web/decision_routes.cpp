// The decision records: list, summary, one record and its outcome. This
// file installs the decision, knowledge and explanation-feedback rows, the
// three routes over what the system decided and knows.

#include <cstdint>
#include <string>
#include <utility>

#include "intelligence/orchestration/decision_replay_engine.h"
#include "util/json_escape.h"
#include "web/record_json.h"
#include "web/request_helpers.h"
#include "web/web_handler.h"

namespace velmor::web {

namespace decision_json {

using intelligence::DecisionRecord;
using intelligence::DecisionType;
using intelligence::Outcome;

// Serves the decision engine's records as JSON. The route handler splits the path and chooses
// between the summary, a filtered list, one record or an evaluation. Records are rendered
// compactly by list_element or with every field by full_record. list_filter turns query parameters
// into the engine's filter and falls back to defaults when a value is missing or not a number.
// Enumerations are written and read as plain numbers, and id_array writes any indexable integer
// container as a JSON array, giving "[]" when it is empty.
template <class Ids>
std::string id_array(const Ids& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

// The compact list form leaves out the alternative, the outcome description, timings, id lists and
// metadata, and uses the shorter keys confidence and impact.
std::string list_element(const DecisionRecord& r) {
    std::string out = "{\"id\":" + std::to_string(r.id);
    out += ",\"type\":" + std::to_string(static_cast<unsigned>(r.type));
    out += ",\"action\":\"" + util::json_escape(r.action) + "\"";
    out += ",\"rationale\":\"" + util::json_escape(r.rationale) + "\"";
    out += ",\"confidence\":" + record_json::three_decimals(r.confidence_at_decision);
    out += ",\"outcome\":" + std::to_string(static_cast<unsigned>(r.outcome));
    out += ",\"impact\":" + record_json::three_decimals(r.impact_score);
    out += ",\"decided_at_ns\":" + std::to_string(r.decided_at_ns);
    out += ",\"provenance_source\":" + std::to_string(static_cast<std::uint32_t>(r.provenance.source));
    return out + "}";
}

// The single-record form; its key names differ from list_element (confidence_at_decision,
// impact_score).
std::string full_record(const DecisionRecord& r) {
    std::string out = "{\"id\":" + std::to_string(r.id);
    out += ",\"type\":" + std::to_string(static_cast<unsigned>(r.type));
    out += ",\"action\":\"" + util::json_escape(r.action) + "\"";
    out += ",\"rationale\":\"" + util::json_escape(r.rationale) + "\"";
    out += ",\"alternative\":\"" + util::json_escape(r.alternative) + "\"";
    out += ",\"confidence_at_decision\":" + record_json::three_decimals(r.confidence_at_decision);
    out += ",\"outcome\":" + std::to_string(static_cast<unsigned>(r.outcome));
    out += ",\"outcome_description\":\"" + util::json_escape(r.outcome_description) + "\"";
    out += ",\"impact_score\":" + record_json::three_decimals(r.impact_score);
    out += ",\"decided_at_ns\":" + std::to_string(r.decided_at_ns);
    out += ",\"evaluated_at_ns\":" + std::to_string(r.evaluated_at_ns);
    out += ",\"duration_ns\":" + std::to_string(r.duration_ns);
    out += ",\"provenance_source\":" + std::to_string(static_cast<std::uint32_t>(r.provenance.source));
    out += ",\"evidence_ids\":" + id_array(r.evidence_ids);
    out += ",\"knowledge_item_ids\":" + id_array(r.knowledge_item_ids);
    out += ",\"metadata\":{";
    bool first = true;
    // Every metadata value is written as a JSON string; an empty map gives {}.
    for (const auto& [key, value] : r.metadata) {
        if (!first) out += ',';
        first = false;
        out += "\"" + util::json_escape(key) + "\":\"" + util::json_escape(value) + "\"";
    }
    return out + "}}";
}

// Starts with a limit of 50, kept when limit is absent or not an unsigned number. type and outcome
// stay unset, and so do not filter, unless they parse.
intelligence::DecisionReplayEngine::DecisionFilter list_filter(std::string_view query) {
    intelligence::DecisionReplayEngine::DecisionFilter filter;
    filter.limit = 50;
    // Integers keep their low eight bits, as the one-byte enumerations do.
    if (auto text = record_json::query_value(query, "type")) {
        // For example type=258 keeps 2, and type=-1 becomes 255.
        if (auto v = record_json::standard_int(*text)) filter.type = static_cast<DecisionType>(static_cast<std::uint8_t>(*v));
    }
    if (auto text = record_json::query_value(query, "outcome")) {
        if (auto v = record_json::standard_int(*text)) filter.outcome = static_cast<Outcome>(static_cast<std::uint8_t>(*v));
    }
    if (auto text = record_json::query_value(query, "limit")) {
        // Any parsed value replaces 50, including 0.
        if (auto v = record_json::standard_unsigned(*text)) filter.limit = static_cast<std::size_t>(*v);
    }
    const auto after = record_json::query_value(query, "after_ns");
    const auto before = record_json::query_value(query, "before_ns");
    if (after || before) {
        // A bound that is missing or no number leaves that side open (0).
        std::uint64_t from = 0, to = 0;
        if (after) from = record_json::standard_unsigned(*after).value_or(0);
        if (before) to = record_json::standard_unsigned(*before).value_or(0);
        // Set only when at least one bound was given; with neither parameter there is no time
        // restriction.
        filter.time_range = std::make_pair(from, to);
    }
    return filter;
}

}  // namespace decision_json

void WebHandler::install_decision_routes() {
    install("/api/v1/decisions", [this](const WebRequest& r) { return handle_decisions_api(r); });
    install("/api/v1/knowledge", [this](const WebRequest& r) { return handle_knowledge_api(r); });
    install("/api/v1/explain/feedback", [this](const WebRequest& r) { return handle_explain_feedback_api(r); });
}

// Checks run in order: engine, then summary, then list, then id. The word "summary" is therefore
// never parsed as an id.
WebResponse WebHandler::handle_decisions_api(const WebRequest& request) {
    if (!decision_engine) return json_response(record_json::record_route_error("decision engine offline"));
    const record_json::SubPath sub = record_json::split_sub_path(request.path);

    if (sub.rest == "summary") {
        const intelligence::DecisionSummary s = decision_engine->get_summary();
        std::string out = "{\"status\":\"ok\",\"summary\":{\"total_decisions\":" + std::to_string(s.total_decisions);
        out += ",\"evaluated_count\":" + std::to_string(s.evaluated_count);
        out += ",\"positive_count\":" + std::to_string(s.positive_count);
        out += ",\"negative_count\":" + std::to_string(s.negative_count);
        out += ",\"pending_count\":" + std::to_string(s.pending_count);
        out += ",\"avg_impact\":" + record_json::three_decimals(s.avg_impact);
        out += ",\"accuracy_rate\":" + record_json::three_decimals(s.accuracy_rate);
        out += ",\"type_distribution\":{";
        bool first = true;
        // Each type becomes a string key holding its count, such as "2":14, because JSON keys must
        // be strings.
        for (const auto& [type, count] : s.type_distribution) {
            if (!first) out += ',';
            first = false;
            out += "\"" + std::to_string(static_cast<unsigned>(type)) + "\":" + std::to_string(count);
        }
        return json_response(out + "}}}");
    }

    // A bare collection path, with or without a query string, lists records.
    if (sub.rest.empty()) {
        const auto records = decision_engine->query(decision_json::list_filter(sub.query));
        std::string out = "{\"status\":\"ok\",\"count\":" + std::to_string(records.size()) + ",\"decisions\":[";
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (i) out += ',';
            out += decision_json::list_element(records[i]);
        }
        return json_response(out + "]}");
    }

    // The id must parse as unsigned, so "abc" or "-3" gets the invalid decision id reply.
    const auto id = record_json::standard_unsigned(sub.id);
    if (!id) return json_response(record_json::record_route_error("invalid decision id"));

    // Only a POST with the evaluate action writes. Any other method or action falls through to
    // reading the record.
    if (sub.action == "evaluate" && request.method == "POST") {
        // An outcome recorded for no decision would claim an evaluation that
        // never happened; the record is looked up first.
        if (!decision_engine->get(*id)) return json_response(record_json::record_route_error("decision not found"));
        // Both are read as JSON strings only: a number counts as absent.
        const std::string outcome_text = detail::json_string_field(request.body, "outcome");
        const std::string impact_text = detail::json_string_field(request.body, "impact");
        const std::string description = detail::json_string_field(request.body, "description");
        // A missing or non-numeric outcome becomes 0. Values pass through eight bits, as in
        // list_filter.
        const auto outcome = static_cast<intelligence::Outcome>(static_cast<std::uint8_t>(record_json::standard_int(outcome_text).value_or(0)));
        // A missing or non-numeric impact becomes 0.0.
        const double impact = record_json::standard_double(impact_text).value_or(0.0);
        decision_engine->evaluate(*id, outcome, impact, description);
        // The confirmation echoes the id without reading the record again.
        return json_response("{\"status\":\"ok\",\"evaluated\":true,\"decision_id\":" + std::to_string(*id) + "}");
    }

    const auto record = decision_engine->get(*id);
    if (!record) return json_response(record_json::record_route_error("decision not found"));
    return json_response("{\"status\":\"ok\",\"decision\":" + decision_json::full_record(*record) + "}");
}

}  // namespace velmor::web
