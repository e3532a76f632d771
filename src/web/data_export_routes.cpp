// The data export: everything the daemon has learned about the user in one
// JSON document, offered as a download. It is the beliefs' only door and the
// document the data import reads back.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "activity/activity_store.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "perception/memory_engine.h"
#include "privacy/privacy_manager.h"
#include "reasoning/learning_engine.h"
#include "util/checked_number.h"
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

}  // namespace

WebResponse WebHandler::handle_data_export_api(const WebRequest&) {
    const std::uint64_t export_ms = clock_->now_ns() / 1'000'000ULL;
    Json doc;
    doc["format_version"] = "1.0";
    doc["meta"] = {{"export_date_ms", export_ms}, {"format_version", "1.0"}, {"application", "Velmor"}, {"version", "1.0.0"}};

    Json sessions = Json::array();
    Json edits = Json::array();
    if (activity_store != nullptr) {
        for (const auto& s : activity_store->all_sessions()) {
            sessions.push_back({{"id", s.id}, {"app_name", s.app_name}, {"bundle_id", s.bundle_id},
                                {"start_ms", s.start_ms}, {"end_ms", s.end_ms}});
        }
        for (const auto& e : activity_store->all_file_edits()) {
            edits.push_back({{"id", e.id}, {"path", e.path}, {"basename", e.basename}, {"touched_ms", e.touched_ms}});
        }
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

    Json entities = Json::array();
    Json edges = Json::array();
    if (graph != nullptr) {
        // An export taken while a writer holds the graph would silently lack
        // it, and the user would keep a backup without their graph: wait a
        // bounded while as the graph pages do, then say so instead.
        std::shared_lock<GraphMutex> lock(graph->get_mutex(), std::defer_lock);
        const std::uint64_t deadline =
            clock_->monotonic_ns() +
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(kMomentGraphWait).count());
        while (!lock.try_lock()) {
            if (clock_->monotonic_ns() > deadline) {
                return WebResponse(503, "application/json",
                                   "{\"status\":\"error\",\"message\":\"graph busy \xE2\x80\x94 retry shortly\"}");
            }
            if (sleep_for) {
                sleep_for(kMomentGraphRetry);
            } else {
                std::this_thread::sleep_for(kMomentGraphRetry);
            }
        }
        for (const auto& [id, e] : graph->entities) {
            entities.push_back({{"id", e.id}, {"name", e.name}, {"pid", e.pid}, {"type", detail::entity_kind_name(e.type)},
                                {"birth_ts", e.birth_ts}, {"death_ts", e.death_ts}});
        }
        for (const auto& [id, e] : graph->edges) {
            edges.push_back({{"id", e.id}, {"src_id", e.src_id}, {"dst_id", e.dst_id},
                             {"type", detail::edge_type_name(e.type)}, {"start_ts", e.start_ts}, {"end_ts", e.end_ts},
                             {"metadata", e.metadata}, {"confidence", static_cast<double>(util::finite_or_zero(e.confidence))}});
        }
    }

    doc["summary"] = {{"activity_sessions", sessions.size()}, {"file_edits", edits.size()},
                      {"episodes", episodes.size()},          {"beliefs", beliefs.size()},
                      {"graph_entities", entities.size()},    {"graph_edges", edges.size()}};
    doc["activity_sessions"] = std::move(sessions);
    doc["file_edits"] = std::move(edits);
    doc["episodes"] = std::move(episodes);
    doc["learning_weights"] = std::move(learning_weights);
    doc["beliefs"] = std::move(beliefs);
    doc["graph"] = {{"entities", std::move(entities)}, {"edges", std::move(edges)}};
    doc["privacy_config"] = export_privacy(PrivacyManager::get_instance().config());

    // Stored text from outside (process names, paths, titles) may be invalid
    // UTF-8; it is written as U+FFFD so the user still gets the document.
    WebResponse response(200, "application/json", doc.dump(2, ' ', false, Json::error_handler_t::replace));
    response.headers["Content-Disposition"] = "attachment; filename=\"velmor-export-" + std::to_string(export_ms) + ".json\"";
    return response;
}

}  // namespace velmor::web
