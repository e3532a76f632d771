// The data export: everything the daemon has learned about the user in one
// JSON document, offered as a download. It is the beliefs' only door and the
// document the data import reads back.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "activity/activity_store.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "perception/memory_engine.h"
#include "privacy/privacy_manager.h"
#include "reasoning/learning_engine.h"
#include "util/checked_number.h"
#include "web/graph_json.h"
#include "web/graph_kind_names.h"
#include "web/web_handler.h"

namespace velmor::web {

namespace {

using Json = nlohmann::json;

Json export_episode(const memory::Episode& e) {
    return Json{{"id", e.id},
                {"title", e.title},
                {"description", e.description},
                {"start_time_ns", e.start_time_ns},
                {"end_time_ns", e.end_time_ns},
                {"conclusion", e.conclusion},
                {"status", e.status},
                {"belief_ids", e.belief_ids},
                {"investigation_ids", e.investigation_ids},
                {"entity_ids", e.entity_ids},
                {"relationship_ids", e.relationship_ids},
                {"causal_chain", e.causal_chain},
                {"lessons_learned", e.lessons_learned},
                {"patterns_discovered", e.patterns_discovered},
                {"similar_episode_ids", e.similar_episode_ids},
                {"similarity_score", static_cast<double>(util::finite_or_zero(e.similarity_score))},
                {"experience_signature", e.experience_signature},
                {"severity", static_cast<double>(util::finite_or_zero(e.severity))}};
}

Json export_belief(const intelligence::Belief& b) {
    return Json{{"id", b.id},
                {"subject", b.subject},
                {"predicate", b.predicate},
                {"object", b.object},
                {"confidence", util::finite_or_zero(b.confidence)},
                {"uncertainty", util::finite_or_zero(b.uncertainty)},
                {"created_at_ns", b.created_at_ns},
                {"updated_at_ns", b.updated_at_ns},
                {"evidence_fact_ids", b.evidence_fact_ids},
                {"evidence_belief_ids", b.evidence_belief_ids},
                {"dependency_belief_ids", b.dependency_belief_ids},
                {"dependent_belief_ids", b.dependent_belief_ids}};
}

Json export_privacy(const PrivacyConfig& c) {
    return Json{{"mode", static_cast<std::int32_t>(c.mode)},
                {"consent_given", c.consent_given},
                {"onboarding_complete", c.onboarding_complete},
                {"redact_file_paths", c.redact_file_paths},
                {"retention_days", c.retention_days},
                {"max_file_edits", c.max_file_edits},
                {"excluded_apps", c.excluded_apps},
                {"collect_app_focus", c.app_focus},
                {"collect_file_activity", c.file_activity},
                {"collect_agent_claims", c.agent_claims},
                {"collect_process_names", c.process_names},
                {"collect_fd_links", c.fd_links},
                {"collect_window_titles", c.window_titles},
                {"collect_url_content", c.url_content},
                {"collect_message_content", c.message_content}};
}

// The document's text is written here exactly as the library's dump with a
// two-space indent writes it (members in key order, the same text and number
// forms), without the library's tree for the bulk lists: for 100,000 edges
// building that tree cost eight times the dump itself. The small sections are
// still dumped by the library and indented into place.

using detail::append_u64;

void append_indent(std::string& out, int level) { out.append(static_cast<std::size_t>(2 * level), ' '); }

// Plain printable ASCII is written as it is; anything else (escapes, other
// UTF-8) goes through the library's own writer, which writes bytes that are not
// UTF-8 (names and paths from outside may hold them) as U+FFFD, so the user
// still gets the document.
void append_text(std::string& out, const std::string& text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') {
            out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
            return;
        }
    }
    out += '"';
    out += text;
    out += '"';
}

// A 32-bit value widened, as the library writes a double.
void append_float(std::string& out, float value) {
    out += Json(static_cast<double>(util::finite_or_zero(value))).dump();
}

// A library value whose first line continues a member line at `level`.
void append_value(std::string& out, const Json& value, int level) {
    const std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace);
    for (char c : text) {
        out += c;
        if (c == '\n') append_indent(out, level);
    }
}

// An object or list at `level` whose opening bracket ends the line before.
class IndentedBlock {
public:
    IndentedBlock(std::string& out, int level, char open, char close) : out_(out), level_(level), close_(close) {
        out_ += open;
    }
    // Starts the next member ("key": ) or, for a list, the next element.
    std::string& next(const char* key = nullptr) {
        out_ += first_ ? "\n" : ",\n";
        first_ = false;
        append_indent(out_, level_ + 1);
        if (key != nullptr) {
            out_ += '"';
            out_ += key;
            out_ += "\": ";
        }
        return out_;
    }
    void close() {
        if (!first_) {
            out_ += '\n';
            append_indent(out_, level_);
        }
        out_ += close_;
    }
    int inner() const { return level_ + 1; }

private:
    std::string& out_;
    int level_;
    char close_;
    bool first_ = true;
};

}  // namespace

WebResponse WebHandler::handle_data_export_api(const WebRequest&) {
    const std::uint64_t export_ms = clock_->now_ns() / 1'000'000ULL;

    // Each list is written at level 1 (top-level members) or 2 (the graph's).
    std::string sessions_text;
    std::string edits_text;
    std::size_t session_count = 0;
    std::size_t edit_count = 0;
    {
        IndentedBlock sessions(sessions_text, 1, '[', ']');
        IndentedBlock edits(edits_text, 1, '[', ']');
        if (activity_store != nullptr) {
            for (const auto& s : activity_store->all_sessions()) {
                IndentedBlock e(sessions.next(), sessions.inner(), '{', '}');
                append_text(e.next("app_name"), s.app_name);
                append_text(e.next("bundle_id"), s.bundle_id);
                append_u64(e.next("end_ms"), s.end_ms);
                append_text(e.next("id"), s.id);
                append_u64(e.next("start_ms"), s.start_ms);
                e.close();
                ++session_count;
            }
            for (const auto& f : activity_store->all_file_edits()) {
                IndentedBlock e(edits.next(), edits.inner(), '{', '}');
                append_text(e.next("basename"), f.basename);
                append_text(e.next("id"), f.id);
                append_text(e.next("path"), f.path);
                append_u64(e.next("touched_ms"), f.touched_ms);
                e.close();
                ++edit_count;
            }
        }
        sessions.close();
        edits.close();
    }

    Json episodes = Json::array();
    if (memory_engine != nullptr) {
        for (const auto& e : memory_engine->get_all_episodes()) episodes.push_back(export_episode(e));
    }

    Json learning_weights = Json::object();
    if (learning_engine != nullptr) {
        const learning::ScorerWeights w = learning_engine->get_weights();
        auto number = [](float v) { return static_cast<double>(util::finite_or_zero(v)); };
        learning_weights = {{"w1_temporal", number(w.w1_temporal)},
                            {"w2_hold", number(w.w2_hold)},
                            {"w3_resource", number(w.w3_resource)},
                            {"lambda", number(w.lambda)},
                            {"feedback_count", learning_engine->get_feedback_count()},
                            {"calibration_error", number(learning_engine->get_calibration_error())}};
    }

    Json beliefs = Json::array();
    if (belief_engine != nullptr) {
        for (const auto& b : belief_engine->get_all_beliefs()) beliefs.push_back(export_belief(b));
    }

    std::string graph_text;
    std::size_t entity_count = 0;
    std::size_t edge_count = 0;
    {
        IndentedBlock section(graph_text, 1, '{', '}');
        IndentedBlock edges(section.next("edges"), 2, '[', ']');
        if (graph != nullptr) {
            // An export taken while a writer holds the graph would silently lack
            // it, and the user would keep a backup without their graph: wait a
            // bounded while as the graph pages do, then say so instead.
            std::shared_lock<GraphMutex> lock(graph->get_mutex(), std::defer_lock);
            if (!lock_graph_within_wait(lock)) return graph_busy_response();
            graph_text.reserve(graph->edges.size() * 260 + graph->entities.size() * 200);
            for (const auto& [id, e] : graph->edges) {
                IndentedBlock o(edges.next(), edges.inner(), '{', '}');
                append_float(o.next("confidence"), e.confidence);
                append_u64(o.next("dst_id"), e.dst_id);
                append_u64(o.next("end_ts"), e.end_ts);
                append_u64(o.next("id"), e.id);
                append_u64(o.next("metadata"), e.metadata);
                append_u64(o.next("src_id"), e.src_id);
                append_u64(o.next("start_ts"), e.start_ts);
                o.next("type") += std::string("\"") + edge_type_to_string(e.type) + "\"";
                o.close();
                ++edge_count;
            }
            edges.close();
            IndentedBlock entities(section.next("entities"), 2, '[', ']');
            for (const auto& [id, e] : graph->entities) {
                IndentedBlock o(entities.next(), entities.inner(), '{', '}');
                append_u64(o.next("birth_ts"), e.birth_ts);
                append_u64(o.next("death_ts"), e.death_ts);
                append_u64(o.next("id"), e.id);
                append_text(o.next("name"), e.name);
                append_u64(o.next("pid"), e.pid);
                o.next("type") += std::string("\"") + detail::entity_kind_name(e.type) + "\"";
                o.close();
                ++entity_count;
            }
            entities.close();
        } else {
            edges.close();
            section.next("entities") += "[]";
        }
        section.close();
    }

    const Json meta = {{"export_date_ms", export_ms}, {"format_version", "1.0"}, {"application", "Velmor"}, {"version", "1.0.0"}};
    const Json summary = {{"activity_sessions", session_count}, {"file_edits", edit_count},
                          {"episodes", episodes.size()},       {"beliefs", beliefs.size()},
                          {"graph_entities", entity_count},    {"graph_edges", edge_count}};

    std::string body;
    body.reserve(sessions_text.size() + edits_text.size() + graph_text.size() + 4096);
    IndentedBlock doc(body, 0, '{', '}');
    doc.next("activity_sessions") += sessions_text;
    append_value(doc.next("beliefs"), beliefs, 1);
    append_value(doc.next("episodes"), episodes, 1);
    doc.next("file_edits") += edits_text;
    doc.next("format_version") += "\"1.0\"";
    doc.next("graph") += graph_text;
    append_value(doc.next("learning_weights"), learning_weights, 1);
    append_value(doc.next("meta"), meta, 1);
    append_value(doc.next("privacy_config"), export_privacy(PrivacyManager::get_instance().config()), 1);
    append_value(doc.next("summary"), summary, 1);
    doc.close();

    WebResponse response(200, "application/json", std::move(body));
    response.headers["Content-Disposition"] = "attachment; filename=\"velmor-export-" + std::to_string(export_ms) + ".json\"";
    return response;
}

}  // namespace velmor::web
