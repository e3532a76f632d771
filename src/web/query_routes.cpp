// The query language on the HTTP API: the query route, the two ask routes and
// the ripple route. Every reply has status 200; the body's "status" tells
// success from failure.

#include "web/query_routes.h"

#include <charconv>
#include <exception>

#include "graph/temporal_graph.h"
#include "ipc/protocol.h"
#include "query/query_engine.h"
#include "query/vql_parser.h"
#include "util/json_escape.h"
#include "web/request_helpers.h"
#include "web/web_handler.h"

namespace velmor::web {

namespace {

// Errors keep status 200; the serialized error body tells the client it failed.
WebResponse error_reply(std::string_view message) { return make_json_response(Protocol::serialize_error(message)); }

// Returns -1 for any character that is not a hex digit, and decode_query_value relies on that.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Commands that change the daemon (mode, snapshot, investigations, feedback)
// stay on the owner-only socket.
bool allowed_over_http(query::QueryKind kind) {
    // The default case refuses any kind not listed, including kinds added later.
    switch (kind) {
        case query::QueryKind::WHY:
        case query::QueryKind::TRACE:
        case query::QueryKind::SHOW_BLOCKERS:
        case query::QueryKind::SHOW_INFO:
        case query::QueryKind::REPLAY:
        case query::QueryKind::PATTERNS:
        case query::QueryKind::AGENT_ACTIVITY:
        case query::QueryKind::ASK:
            return true;
        default:
            return false;
    }
}

// Leading decimal digits as an unsigned 64-bit number; 0 when there are none
// or the value does not fit.
std::uint64_t leading_u64(std::string_view text) {
    std::uint64_t value = 0;
    // from_chars stops at the first non-digit, so "42abc" gives 42. A value past 2^64 - 1 sets
    // result_out_of_range, and 0 comes back.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return 0;
    return value;
}

std::string six_digits(float value) {
    char buf[64];
    // At most six significant digits, e.g. 0.123456789f prints as "0.123457". The 64-byte buffer
    // holds any such double.
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value), std::chars_format::general, 6);
    return std::string(buf, res.ptr);
}

WebResponse run_text(query::QueryEngine* engine, const std::string& text) {
    try {
        // Parse errors are thrown as exceptions and become error replies here, as do errors raised
        // while executing.
        return execute_parsed_query(engine, query::VqlParser::parse(text));
    } catch (const std::exception& e) {
        return error_reply(e.what());
    }
}

}  // namespace

WebResponse execute_parsed_query(query::QueryEngine* engine, const query::ParsedQuery& parsed) {
    if (!engine) return error_reply("query engine not available");
    // These routes run at INTERACTIVE priority; the ripple route asks for NORMAL.
    query::QueryResult result = engine->execute(parsed, query::QueryPriority::INTERACTIVE);
    return make_json_response(result.success ? Protocol::serialize_result(result)
                                             : Protocol::serialize_error(result.message));
}

std::string json_question_field(std::string_view body) {
    // 11 is the length of "question", with its quotes and colon, and "question" wins over "q".
    // Either key matches only with no space before its colon.
    std::size_t key = body.find("\"question\":");
    std::size_t key_len = 11;
    if (key == std::string_view::npos) {
        key = body.find("\"q\":");
        key_len = 4;
    }
    if (key == std::string_view::npos) return {};
    // The search starts at the colon, so the next quote opens the value. Escapes are not decoded,
    // and an escaped quote ends the question early.
    std::size_t open = body.find('"', key + key_len - 1);
    if (open == std::string_view::npos) return {};
    std::size_t close = body.find('"', open + 1);
    if (close == std::string_view::npos) return {};
    return std::string(body.substr(open + 1, close - open - 1));
}

std::string decode_query_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string query_text_from_body(const std::string& body) {
    // With no "cmd" the command is WHY. Example: {"cmd":"TRACE","target":"x","window_secs":60}
    // gives "TRACE x WINDOW=60", and a window of "0" is left out.
    std::string cmd = detail::json_string_field(body, "cmd");
    if (cmd.empty()) cmd = "WHY";
    if (cmd == "SHOW_INFO") cmd = "SHOW INFO";
    if (cmd == "SHOW_BLOCKERS") cmd = "SHOW BLOCKERS";
    std::string text = cmd;
    std::string target = detail::json_string_field(body, "target");
    if (!target.empty()) text += " " + target;
    std::string window = detail::json_number_field(body, "window_secs");
    if (!window.empty() && window != "0") text += " WINDOW=" + window;
    return text;
}

std::string ripple_document(const query::QueryResult& result) {
    // Names are escaped for JSON; ids, types and timestamps go in as bare numbers.
    std::string body = "{\"status\":\"ok\",\"ripple\":{\"confidence\":" + six_digits(result.root_cause_confidence);
    body += ",\"root_cause\":{\"entity_id\":" + std::to_string(result.root_cause.id) + ",\"name\":\"" +
            util::json_escape(result.root_cause.name) +
            "\",\"type\":" + std::to_string(static_cast<unsigned>(result.root_cause.type)) + "}";
    body += ",\"nodes\":[";
    for (std::size_t i = 0; i < result.chain.size(); ++i) {
        const query::ChainNode& node = result.chain[i];
        if (i) body += ',';
        body += "{\"entity_id\":" + std::to_string(node.entity.id) + ",\"name\":\"" +
                util::json_escape(node.entity.name) +
                "\",\"type\":" + std::to_string(static_cast<unsigned>(node.entity.type)) +
                ",\"edge_type\":" + std::to_string(static_cast<unsigned>(node.edge_type)) +
                ",\"confidence\":" + six_digits(node.confidence) +
                ",\"birth_ts\":" + std::to_string(node.entity.birth_ts) +
                ",\"last_seen_ts\":" + std::to_string(node.entity.last_seen_ts) + "}";
    }
    body += "],\"node_count\":" + std::to_string(result.chain.size()) + "}}";
    return body;
}

WebResponse WebHandler::handle_query_api(const WebRequest& request) {
    // The text is built before the engine check; building it has no effect beyond the string.
    const std::string text = query_text_from_body(request.body);
    if (!query_engine) return error_reply("query engine not available");
    try {
        // The kind is tested on the parsed query, never on the text.
        query::ParsedQuery parsed = query::VqlParser::parse(text);
        if (!allowed_over_http(parsed.kind)) return error_reply("command not allowed over HTTP \xE2\x80\x94 use IPC");
        return execute_parsed_query(query_engine, parsed);
    } catch (const std::exception& e) {
        return error_reply(e.what());
    }
}

WebResponse WebHandler::handle_ask_body_api(const WebRequest& request) {
    // This route has no engine check of its own: run_text reaches execute_parsed_query, which
    // answers when the engine is missing.
    std::string question = json_question_field(request.body);
    if (question.empty()) return error_reply("missing question in request body");
    return run_text(query_engine, "ASK " + question);
}

WebResponse WebHandler::handle_ask_api(const std::string& path) {
    if (!query_engine) return error_reply("query engine not available");
    // "q" is tried first, and "question" only when "q" is empty.
    std::string raw = detail::query_param(path, "q");
    if (raw.empty()) raw = detail::query_param(path, "question");
    std::string question = decode_query_value(raw);
    if (question.empty()) return error_reply("missing question parameter");
    return run_text(query_engine, "ASK " + question);
}

WebResponse WebHandler::handle_ripple_api(const std::string& path) {
    if (!query_engine || !graph) return error_reply("query engine or graph not available");
    // The path is compared without its query string; any other path under the ripple prefix is
    // refused.
    if (std::string_view(path).substr(0, path.find('?')) != "/api/v1/ripple/trace") {
        return error_reply("unknown ripple endpoint");
    }
    const std::uint64_t id = leading_u64(detail::query_param(path, "entity_id"));
    // An id of 0, a missing parameter and a non-numeric value all read as 0 and are refused alike.
    if (id == 0) return error_reply("missing entity_id parameter");

    // WHY about the entity itself: the query names it by id, which no query text
    // can (a bare number is a process name there).
    query::ParsedQuery why;
    why.kind = query::QueryKind::WHY;
    why.entity_id = id;
    // The target carries the id's text alongside entity_id.
    why.target = std::to_string(id);
    // A missing or unreadable window reads as 0.
    why.window_secs = leading_u64(detail::query_param(path, "window_secs"));
    query::QueryResult result;
    try {
        // The query is built directly, never parsed, so a throw can only come from executing it.
        result = query_engine->execute(why, query::QueryPriority::NORMAL);
    } catch (const std::exception& e) {
        return error_reply(e.what());
    }
    if (!result.success) return error_reply(result.message);

    return make_json_response(ripple_document(result));
}

}  // namespace velmor::web
