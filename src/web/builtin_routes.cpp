// The rows the router answers itself: fixed commands run as the query route
// runs its text, the query metrics, the running reply, and the lens's
// explanation and provenance diagram.

#include "web/builtin_routes.h"

#include <exception>
#include <optional>
#include <string>

#include "ipc/protocol.h"
#include "query/metrics_collector.h"
#include "query/vql_parser.h"
#include "web/mirror_lens.h"
#include "web/query_routes.h"
#include "web/request_helpers.h"
#include "web/web_handler.h"

namespace velmor::web {

namespace detail {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The byte two characters name when read as a hexadecimal number from their
// start; nothing when they do not begin one.
std::optional<char> escaped_byte(char first, char second) {
    if (int hi = hex_digit(first); hi >= 0) {
        const int lo = hex_digit(second);
        return static_cast<char>(lo >= 0 ? hi * 16 + lo : hi);
    }
    const int only = hex_digit(second);
    if (only < 0) return std::nullopt;
    if (c_space(first) || first == '+') return static_cast<char>(only);
    if (first == '-') return static_cast<char>(-only);
    return std::nullopt;
}

}  // namespace

std::string_view explain_raw_question(std::string_view path) {
    const std::size_t at = path.find("q=");
    if (at == std::string_view::npos) return {};
    std::string_view rest = path.substr(at + 2);
    return rest.substr(0, rest.find('&'));
}

std::string decode_explain_question(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '+') {
            out += ' ';
            continue;
        }
        if (c == '%' && i + 2 < raw.size()) {
            if (std::optional<char> byte = escaped_byte(raw[i + 1], raw[i + 2])) {
                out += *byte;
                i += 2;
                continue;
            }
        }
        out += c;
    }
    return out;
}

std::optional<std::uint64_t> provenance_item_id(std::string_view path) {
    const std::string_view text = path.substr(path.rfind('/') + 1);
    // A run of digits too long for 64 bits names no item, whatever it starts with.
    return leading_u64(text);
}

}  // namespace detail

namespace {

WebResponse error_reply(std::string_view message) { return make_json_response(Protocol::serialize_error(message)); }

// As the query route runs a text: a parse or run that throws is the error
// document, with status 200 like every other answer of the query language.
WebResponse run_command(query::QueryEngine* engine, const std::string& text) {
    try {
        return execute_parsed_query(engine, query::VqlParser::parse(text));
    } catch (const std::exception& e) {
        return error_reply(e.what());
    }
}

WebResponse replay(query::QueryEngine* engine, const std::string& body) {
    const std::string start = detail::json_number_field(body, "t_start");
    const std::string end = detail::json_number_field(body, "t_end");
    if (start.empty() || end.empty()) return error_reply("replay requires t_start and t_end");
    return run_command(engine, "REPLAY " + start + " " + end);
}

WebResponse metrics_reply() {
    std::string body = "{\"status\":\"ok\",\"metrics\":{";
    bool first = true;
    // Names and values are the collector's own words and digits: nothing to escape.
    for (const auto& [name, value] : query::MetricsCollector::instance().get_all_metrics()) {
        if (!first) body += ',';
        first = false;
        body += '"' + name + "\":\"" + value + '"';
    }
    body += "}}";
    return make_json_response(std::move(body));
}

WebResponse lens_missing() { return WebResponse(503, "application/json", "{\"error\":\"Mirror Lens not initialized\"}"); }

}  // namespace

void WebHandler::install_builtin_routes() {
    set_route(2, [this](const WebRequest&) {
        WebResponse reply = run_command(query_engine, "SHOW INFO");
        // The engine records no SHOW INFO of its own, yet the metrics are read
        // to see the status being polled: each status answer counts here.
        if (query_engine) query::MetricsCollector::instance().increment_query_count("SHOW_INFO");
        return reply;
    });
    set_route(3, [](const WebRequest&) { return metrics_reply(); });
    set_route(4, [](const WebRequest&) { return make_json_response(R"({"status":"running","version":"1.0.0"})"); });
    set_route(5, [this](const WebRequest&) { return run_command(query_engine, "SHOW BLOCKERS"); });
    set_route(6, [this](const WebRequest& r) { return replay(query_engine, r.body); });
    set_route(30, [this](const WebRequest& r) {
        if (!mirror_lens) return lens_missing();
        const std::string question = detail::decode_explain_question(detail::explain_raw_question(r.path));
        return make_json_response(mirror_lens->explain(question).to_json());
    });
    set_route(31, [this](const WebRequest& r) {
        if (!mirror_lens) return lens_missing();
        const std::optional<std::uint64_t> id = detail::provenance_item_id(r.path);
        if (!id) return WebResponse(400, "application/json", "{\"error\":\"Invalid item ID\"}");
        std::string svg = mirror_lens->render_provenance_svg(*id);
        // The refusal keeps the picture's content type, as clients of the
        // diagram have always received it.
        if (svg.empty()) {
            return WebResponse(404, "image/svg+xml", "{\"error\":\"No provenance chain found for this item\"}");
        }
        return WebResponse(200, "image/svg+xml", std::move(svg));
    });
}

}  // namespace velmor::web
