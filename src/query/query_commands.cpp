// Bodies of SHOW BLOCKERS, REPLAY, AGENT ACTIVITY, PATTERNS, FEEDBACK (under the
// engine's shared lock) and of INVESTIGATE and ASK (without it).
#include <algorithm>
#include <locale>
#include <sstream>

#include "briefing/name_resolution.h"
#include "briefing/question_routing.h"
#include "query/query_engine.h"

namespace velmor::query {

namespace {

// Builds one reply row for an edge and its two endpoint entities. The duration runs from the
// edge's start to `until_ns` in whole milliseconds, rounded down, and is 0 when `until_ns` is not
// later than the start. For example, start 2'000'000'000 and until 3'500'000'000 give 1500 ms. The
// edge type and evidence grade are narrowed to one byte each.
QueryResult::BlockerInfo blocker(const CausalEdge& edge, const Entity& src, const Entity& dst,
                                 std::uint64_t until_ns) {
    QueryResult::BlockerInfo info;
    info.src_name = src.name;
    info.src_pid = src.pid;
    info.dst_name = dst.name;
    info.dst_pid = dst.pid;
    info.edge_type = static_cast<std::uint8_t>(edge.type);
    info.duration_ms = until_ns > edge.start_ts ? (until_ns - edge.start_ts) / 1'000'000ULL : 0;
    info.evidence_grade = static_cast<std::uint8_t>(edge.evidence_grade);
    info.source_backend = edge.source_backend;
    return info;
}

// Matches exact upper-case words only. Lower-case or mixed text such as "correct", an empty string
// and every other word all fall through to PARTIAL, so callers must pass upper-cased text to get
// CORRECT or INCORRECT.
FeedbackVerdict verdict_of(const std::string& upper_word) {
    if (upper_word == "CORRECT") return FeedbackVerdict::CORRECT;
    if (upper_word == "INCORRECT") return FeedbackVerdict::INCORRECT;
    return FeedbackVerdict::PARTIAL;
}

// Upper-cases ASCII letters byte by byte without consulting any locale, so "Correct" becomes
// "CORRECT". Bytes outside 'a'..'z', including the bytes of multi-byte UTF-8 characters, are left
// unchanged.
std::string upper(std::string s) {
    for (char& c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 'a' && u <= 'z') c = static_cast<char>(u - ('a' - 'A'));
    }
    return s;
}

}  // namespace

// Lists the BLOCKS edges that are still open (end_ts 0), each measured up to the current
// wall-clock time. Runs under the shared lock that execute took.
void QueryEngine::show_blockers(QueryResult& result) {
    result.success = true;
    const std::uint64_t now = clock_.now_ns();
    for (const auto& [id, edge] : graph.edges) {
        if (edge.type != EdgeType::BLOCKS || edge.end_ts != 0) continue;
        // The edge is touched before its endpoints are looked up, so an edge whose source or
        // target entity is gone is still touched but is skipped without setting `partial`.
        graph.touch_edge(id);
        auto src = graph.entities.find(edge.src_id);
        auto dst = graph.entities.find(edge.dst_id);
        if (src == graph.entities.end() || dst == graph.entities.end()) continue;
        result.blockers.push_back(blocker(edge, src->second, dst->second, now));
    }
}

// Both bounds must be non-zero; otherwise success is false and the false return makes execute skip
// the common tail. Edges come from memory first, then from the warm tier, then from the archive
// tier, so the same edge can be listed more than once.
bool QueryEngine::replay(const ParsedQuery& query, QueryResult& result) {
    result.success = true;
    if (query.start_ns == 0 || query.end_ns == 0) {
        result.success = false;
        result.message = "REPLAY requires valid start and end times";
        return false;
    }
    std::vector<CausalEdge> edges = graph.edges_at_time(query.start_ns, query.end_ns);
    if (storage_engine != nullptr) {
        // Warm then archive; tiers are neither merged nor de-duplicated.
        for (bool warm : {true, false}) {
            std::vector<CausalEdge> more = warm ? storage_engine->read_warm_edges(query.start_ns, query.end_ns)
                                                : storage_engine->read_archive_edges(query.start_ns, query.end_ns);
            edges.insert(edges.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        }
    }
    // An edge that cannot be resolved to both its entities marks the result partial but does not
    // fail the query. A closed edge is measured to its own end and an open one to the query's end,
    // so an open edge starting at 10 s in a query ending at 12 s reports 2000 ms.
    for (const CausalEdge& edge : edges) {
        auto src = graph.entities.find(edge.src_id);
        auto dst = graph.entities.find(edge.dst_id);
        if (src == graph.entities.end() || dst == graph.entities.end()) {
            result.partial = true;
            continue;
        }
        result.blockers.push_back(blocker(edge, src->second, dst->second, edge.end_ts != 0 ? edge.end_ts : query.end_ns));
    }
    return true;
}

// Without claim ingestion the query still succeeds, with no claims. Claims are sorted newest first
// by reported time; std::sort is not stable, so claims with equal timestamps come back in no fixed
// order.
void QueryEngine::agent_activity(const ParsedQuery& query, QueryResult& result) {
    result.success = true;
    if (agent_ingestion == nullptr) return;
    std::vector<AgentClaim> claims = agent_ingestion->query_claims(query.session_filter, query.since_ns);
    std::sort(claims.begin(), claims.end(),
              [](const AgentClaim& a, const AgentClaim& b) { return a.reported_at_ns > b.reported_at_ns; });
    result.agent_claims = std::move(claims);
}

// Yields at most one summary string, the pattern count, and none when there is no inference
// engine.
void QueryEngine::patterns(QueryResult& result) {
    result.success = true;
    if (inference_engine != nullptr) {
        result.patterns.push_back("pattern_count=" + std::to_string(inference_engine->pattern_count()));
    }
}

// Only builds the record. Execute hands it to the learning engine after the graph lock is
// released, and when that fails it overrides the acknowledgement set here. With no learning engine
// the result is a failure and nullptr, so nothing is submitted.
std::unique_ptr<FeedbackRecord> QueryEngine::feedback(const ParsedQuery& query, QueryResult& result) {
    result.success = true;
    if (learning_engine == nullptr) {
        result.success = false;
        result.message = "Learning engine not available";
        return nullptr;
    }
    auto record = std::make_unique<FeedbackRecord>();
    // The recommendation form keys the record by action id and upper-cases its verdict word. The
    // other form passes its verdict as given and stores the resolved entity's id, or 0 when the
    // target names no entity.
    if (query.kind == QueryKind::FEEDBACK_RECOMMENDATION) {
        record->event_id = query.action_id;
        record->verdict = verdict_of(upper(query.action_verdict));
    } else {
        record->verdict = verdict_of(query.verdict);
        // The FOR word names the entity the way a WHY target does.
        std::optional<Entity> entity = resolve::find_entity_for_query(graph, activity_store ? activity_store->store() : nullptr, query.target);
        record->true_root_cause_entity_id = entity ? entity->id : 0;
    }
    record->timestamp_ns = clock_.now_ns();
    record->confidence = 0.0f;
    record->factor_temporal = record->factor_hold = record->factor_resource = -1.0f;
    result.feedback_ack = "feedback recorded";
    return record;
}

// Runs without a reader slot or the graph lock, because execute dispatches it before taking
// either. With no investigation engine only the message is set, and success stays false.
void QueryEngine::investigate(const ParsedQuery& query, QueryResult& result) {
    if (investigation_engine == nullptr) {
        result.message = "Investigation engine not available";
        return;
    }
    if (on_user_activity) on_user_activity();
    const InvestigationReport report = investigation_engine->investigate(query.target);
    const InvestigationHypothesis& best = report.best_hypothesis;
    result.success = true;
    result.reasoning_confidence = best.confidence;

    std::ostringstream out;
    // The classic locale keeps the percentages locale-independent, so 0.875 confidence prints as
    // "87.5" with a point under any global locale.
    out.imbue(std::locale::classic());
    out << "Investigation Report:\n" << "Query: " << report.query << "\n";
    out << "Best Hypothesis (" << best.confidence * 100.0f << "%): " << best.description << "\n";
    out << "\nSupporting Evidence:\n";
    for (const InvestigationEvidence& e : best.supporting_evidence) {
        out << "- " << e.description << " (relevance: " << e.relevance * 100.0 << "%, confidence: "
            << e.confidence * 100.0 << "%)\n";
    }
    out << "\nMissing Evidence:\n";
    for (const std::string& m : best.missing_evidence) out << "- " << m << "\n";
    out << "\nAlternative Hypotheses:\n";
    // Starts at index 1, so the first hypothesis in the list is never printed here, and with one
    // hypothesis or none this section stays empty.
    for (std::size_t i = 1; i < report.hypotheses.size(); ++i) {
        out << "- " << report.hypotheses[i].description << " (" << report.hypotheses[i].confidence * 100.0f << "%)\n";
    }
    out << "\nRecommended Next Steps:\n";
    for (const std::string& step : report.recommended_next_steps) out << "- " << step << "\n";
    result.investigation_report = out.str();
}

// Tries the activity journal first, then the investigation engine, then any journal answer kept
// from the first step. Only when all three fail is the result left unsuccessful.
void QueryEngine::ask(const ParsedQuery& query, QueryResult& result) {
    const std::string& question = query.question;
    std::optional<briefing::ActivityAskAnswer> journal_answer;
    // Fills the result from a journal answer; the explanation repeats the answer text.
    const auto answer_from = [&](const briefing::ActivityAskAnswer& a) {
        result.success = true;
        result.command = "ASK";
        result.answer = a.text;
        result.confidence = a.confidence;
        result.evidence_notes = a.notes;
        result.explanation = a.text;
        result.chain_source = "activity";
    };

    if (on_user_activity) on_user_activity();
    const briefing::ActivityJournal* journal = activity_store;
    // The routing tests read only the question, so they run with or without a journal.
    const bool bare = briefing::looks_like_bare_app_question(question);
    const bool prefer_journal = briefing::should_prefer_journal_for_ask(question);

    if (journal != nullptr) {
        briefing::ActivityAskAnswer a = journal->answer_activity_question(question);
        const bool temporal = briefing::looks_like_machine_temporal_question(question);
        // An answered, non-temporal journal answer that carries evidence wins at once, and its
        // evidence items are copied into the result.
        if (a.answered && !temporal && !a.evidence.empty()) {
            answer_from(a);
            for (const briefing::ActivityEvidenceItem& item : a.evidence) {
                result.evidence.push_back({item.label, item.kind, item.app, item.start_ms, item.end_ms});
            }
            return;
        }
        // An answer without evidence, or one to a temporal question, is kept. It is used right
        // away only when the question prefers the journal and is not a bare app question;
        // otherwise it is held back for the fallbacks below.
        if (a.answered) {
            journal_answer = std::move(a);
            if (!bare && prefer_journal) {
                answer_from(*journal_answer);
                return;
            }
        }
    }

    if (investigation_engine != nullptr) {
        // With an investigation engine present, journal-preferring questions never reach
        // investigate. They get the kept journal answer or a fixed reply with confidence 0.1.
        if (prefer_journal) {
            result.success = true;
            result.command = "ASK";
            result.chain_source = "activity";
            if (journal_answer) {
                result.answer = journal_answer->text;
                result.confidence = journal_answer->confidence;
                result.evidence_notes = journal_answer->notes;
            } else {
                result.answer = "I couldn't find that in your journal. Try an app name, file name, or time of day.";
                result.confidence = 0.1;
            }
            result.explanation = result.answer;
            return;
        }
        const InvestigationReport r = investigation_engine->investigate(question);
        result.success = true;
        result.command = "ASK";
        result.answer = r.answer;
        result.confidence = r.best_hypothesis.confidence;
        result.chain_source = "investigation";
        // Evidence with an empty description is dropped. Alternatives leave out the best
        // hypothesis (matched by id), empty descriptions and the "Analyzing..." placeholder.
        for (const InvestigationEvidence& e : r.best_hypothesis.supporting_evidence) {
            if (!e.description.empty()) result.evidence_notes.push_back(e.description);
        }
        for (const InvestigationHypothesis& h : r.hypotheses) {
            if (h.id == r.best_hypothesis.id || h.description.empty() || h.description == "Analyzing...") continue;
            result.alternatives.emplace_back(h.description, h.confidence);
        }
        result.explanation = r.answer;
        // Next steps are appended to the explanation after a blank line, one per line.
        if (!r.recommended_next_steps.empty()) {
            result.explanation += "\n\n";
            for (const std::string& step : r.recommended_next_steps) result.explanation += step + "\n";
        }
        return;
    }

    // Reached only without an investigation engine. A journal answer kept earlier, such as one to
    // a bare app question, is used now; otherwise success stays false.
    if (journal_answer) {
        answer_from(*journal_answer);
        return;
    }
    result.message = "Investigation engine not available";
}

}  // namespace velmor::query
