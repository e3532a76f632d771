// The query language on the HTTP API: the query route, the two ask routes and
// the ripple route. Every reply has status 200; the body's "status" tells
// success from failure.

#include "web/query_routes.h"

#include "util/json_escape.h"
#include "web/request_helpers.h"
#include "web/web_handler.h"

namespace velmor::web {

namespace {

WebResponse error_reply(std::string_view message) {
    return make_json_response("{\"status\":\"error\",\"message\":\"" + util::json_escape(message) + "\"}");
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string json_question_field(std::string_view body) {
    std::size_t key = body.find("\"question\":");
    std::size_t key_len = 11;
    if (key == std::string_view::npos) {
        key = body.find("\"q\":");
        key_len = 4;
    }
    if (key == std::string_view::npos) return {};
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
        } else if (c == '%' && i + 2 < value.size() &&
                   hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string query_text_from_body(const std::string& body) {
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

WebResponse WebHandler::handle_query_api(const WebRequest&) {
    return error_reply("query engine not available");
}

WebResponse WebHandler::handle_ask_body_api(const WebRequest& request) {
    std::string question = json_question_field(request.body);
    if (question.empty()) return error_reply("missing question in request body");
    return error_reply("query engine not available");
}

WebResponse WebHandler::handle_ask_api(const std::string&) {
    return error_reply("query engine not available");
}

WebResponse WebHandler::handle_ripple_api(const std::string&) {
    return error_reply("query engine or graph not available");
}

}  // namespace velmor::web
