// The inferred-pattern summary, the attention engine's salient entities and
// priorities, and feedback on explanations, which tunes the edge scorer's
// weights through the learning engine (and so every later query's ranking).

#include <cerrno>
#include <charconv>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "perception/attention_engine.h"
#include "query/query_engine.h"
#include "query/vql_parser.h"
#include "reasoning/learning_engine.h"
#include "util/json_escape.h"
#include "web/request_helpers.h"
#include "web/save_failure.h"
#include "web/web_handler.h"

namespace velmor::web {

// Named, so the unity batches of this area never meet a like-named helper.
namespace pattern_routes {

constexpr std::size_t kDefaultAttentionCount = 10;

// The count after the first "n=" past the '?', wherever it stands (also at
// the end of a longer name such as "token="), read by its leading digits.
// Nothing readable, or more than 64 bits: the default.
std::size_t attention_count(std::string_view path) {
    const std::size_t q = path.find('?');
    if (q == std::string_view::npos) return kDefaultAttentionCount;
    const std::size_t at = path.find("n=", q);
    if (at == std::string_view::npos) return kDefaultAttentionCount;
    const std::optional<std::uint64_t> n = detail::leading_u64(path.substr(at + 2));
    return n ? static_cast<std::size_t>(*n) : kDefaultAttentionCount;
}

learning::FeedbackVerdict feedback_verdict(const std::string& body) {
    std::string text = detail::json_string_field(body, "verdict");
    if (text.empty()) {
        const std::string rating = detail::json_number_field(body, "rating");
        if (rating == "1" || rating == "true") {
            text = "CORRECT";
        } else if (rating == "0" || rating == "false") {
            text = "INCORRECT";
        } else {
            text = "PARTIAL";
        }
    }
    if (text == "CORRECT") return learning::FeedbackVerdict::CORRECT;
    if (text == "PARTIAL") return learning::FeedbackVerdict::PARTIAL;
    return learning::FeedbackVerdict::INCORRECT;
}

// The member's leading digits as an unsigned number; a sign (a negative
// number would wrap to a huge id) or more than 64 bits reads as not given.
std::uint64_t feedback_entity_id(const std::string& body) {
    return detail::leading_u64(detail::json_number_field(body, "true_root_cause_entity_id")).value_or(0);
}

// A factor that is absent, not a number, or beyond a float's range is not given (-1).
float feedback_factor(const std::string& body, const char* name) {
    const std::string text = detail::json_number_field(body, name);
    float value = 0.0f;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return -1.0f;
    return value;
}

std::string priority_json(const attention::AttentionPriority& p) {
    std::string out = "{\"id\":" + std::to_string(p.id);
    out += ",\"target_type\":" + std::to_string(p.target_type);
    out += ",\"attention_score\":" + stream_number(p.attention_score);
    out += ",\"novelty\":" + stream_number(p.novelty);
    out += ",\"uncertainty\":" + stream_number(p.uncertainty);
    out += ",\"importance\":" + stream_number(p.importance);
    out += ",\"time_sensitivity\":" + stream_number(p.time_sensitivity);
    out += ",\"timestamp_ns\":" + std::to_string(p.timestamp_ns);
    out += ",\"entity_id\":" + std::to_string(p.entity_id);
    out += ",\"description\":\"" + util::json_escape(p.description) + "\",\"contributing_factors\":[";
    for (std::size_t i = 0; i < p.contributing_factors.size(); ++i) {
        if (i) out += ',';
        out += '"' + util::json_escape(p.contributing_factors[i]) + '"';
    }
    out += "]}";
    return out;
}

}  // namespace pattern_routes

void WebHandler::install_pattern_routes() {
    install("/api/v1/patterns", [this](const WebRequest& r) { return handle_patterns_api(r.path); });
    install("/api/v1/attention", [this](const WebRequest& r) { return handle_attention_api(r.path); });
    install("/api/v1/feedback", [this](const WebRequest& r) { return handle_feedback_api(r); });
}

WebResponse WebHandler::handle_patterns_api(const std::string& path) {
    std::string body = "{\"status\":\"ok\"";
    if (path.substr(0, path.find('?')) == "/api/v1/patterns") {
        if (query_engine == nullptr) {
            body += ",\"error\":\"unknown endpoint\"";
        } else {
            query::QueryResult result;
            try {
                result = query_engine->execute(query::VqlParser::parse("PATTERNS"), query::QueryPriority::INTERACTIVE);
            } catch (const std::exception&) {
                // A failed run lists nothing, as a failed result does.
            }
            body += ",\"patterns\":[";
            for (std::size_t i = 0; i < result.patterns.size(); ++i) {
                if (i) body += ',';
                body += '"' + util::json_escape(result.patterns[i]) + '"';
            }
            body += ']';
        }
    }
    return json_response(body + '}');
}

WebResponse WebHandler::handle_attention_api(const std::string& path) {
    const std::string route = path.substr(0, path.find('?'));
    if (attention_engine == nullptr || (route != "/api/v1/attention/top" && route != "/api/v1/attention/priorities")) {
        return json_response("{\"status\":\"error\",\"message\":\"attention engine not available\"}");
    }
    const std::size_t n = pattern_routes::attention_count(path);
    std::string body;
    if (route == "/api/v1/attention/top") {
        body = "{\"status\":\"ok\",\"top_entities\":[";
        bool first = true;
        for (const auto& [entity, score] : attention_engine->get_top_n(n)) {
            if (!first) body += ',';
            first = false;
            body += "{\"entity_id\":" + std::to_string(entity) + ",\"score\":" + stream_number(score) + '}';
        }
    } else {
        body = "{\"status\":\"ok\",\"priorities\":[";
        bool first = true;
        for (const attention::AttentionPriority& p : attention_engine->get_top_priorities(n)) {
            if (!first) body += ',';
            first = false;
            body += pattern_routes::priority_json(p);
        }
    }
    return json_response(body + "]}");
}

WebResponse WebHandler::handle_feedback_api(const WebRequest& request) {
    if (request.path.substr(0, request.path.find('?')) != "/api/v1/feedback") {
        return json_response("{\"status\":\"error\",\"message\":\"unknown endpoint\"}");
    }
    if (learning_engine == nullptr) return json_response("{\"status\":\"ok\",\"received\":true,\"persisted\":false}");

    learning::FeedbackRecord record;
    record.event_id = detail::json_string_field(request.body, "event_id");
    record.verdict = pattern_routes::feedback_verdict(request.body);
    record.true_root_cause_entity_id = pattern_routes::feedback_entity_id(request.body);
    record.timestamp_ns = clock_->now_ns();
    record.factor_temporal = pattern_routes::feedback_factor(request.body, "factor_temporal");
    record.factor_hold = pattern_routes::feedback_factor(request.body, "factor_hold");
    record.factor_resource = pattern_routes::feedback_factor(request.body, "factor_resource");
    // The weights change either way; "persisted" is said only once they are on disk.
    if (!learning_engine->add_feedback(record)) {
        const int error = errno;
        return not_saved_response("feedback", {{kLearningFile, error}});
    }

    const learning::ScorerWeights w = learning_engine->get_weights();
    return json_response("{\"status\":\"ok\",\"received\":true,\"persisted\":true,\"feedback_count\":" +
                         std::to_string(learning_engine->get_feedback_count()) + ",\"weights\":{\"w1_temporal\":" +
                         stream_number(w.w1_temporal) + ",\"w2_hold\":" + stream_number(w.w2_hold) +
                         ",\"w3_resource\":" + stream_number(w.w3_resource) + ",\"lambda\":" +
                         stream_number(w.lambda) + "}}");
}

}  // namespace velmor::web
