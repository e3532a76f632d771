// Question routing and the item views of the Mirror Lens, the answer record
// and its JSON, and the lens's wiring.
#include "web/mirror_lens.h"

#include <mutex>
#include <optional>
#include <utility>

#include "intelligence/knowledge/evidence_narrator.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/knowledge/uncertainty_manager.h"
#include "util/ascii.h"
#include "util/checked_number.h"
#include "util/fixed_number.h"
#include "util/json_escape.h"
#include "web/mirror_lens_text.h"

namespace velmor::web {

// Named, not anonymous: the area builds in unity batches.
namespace lens_routing {

using Detail = intelligence::NarrativeDetail;

// Returned word for word as the usage narrative. Routing below goes by keyword and the first
// number in the question, not by these exact phrasings.
constexpr std::string_view kUsageText =
    "I didn't understand the specific query. Try asking:\n"
    "- 'Why do you believe [item_id]?'\n"
    "- 'How did you arrive at [item_id]?'\n"
    "- 'What evidence supports [item_id]?'\n"
    "- 'What do you know about entity [entity_id]?'\n"
    "- 'What do you predict about [forecast_id]?'\n"
    "- 'Why did you decide [decision_id]?'\n";

// The usage answer reports a fixed count rather than counting its own words.
constexpr std::uint64_t kUsageWordCount = 50;

// The value of the first run of ASCII digits, found by a plain scan since a
// pattern compiled per question would cost more than the answer. A run beyond
// 64 bits counts as 0, which asks for the usage answer instead of guessing.
std::uint64_t first_digit_run(std::string_view text) {
    // Skips to the first digit; with no digit at all, i reaches the end and the result stays 0.
    std::size_t i = 0;
    while (i < text.size() && !(text[i] >= '0' && text[i] <= '9')) ++i;
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // value * 10 + digit fits in 64 bits exactly when value <= (kMax - digit) / 10. For value
        // 1844674407370955161: digit 5 passes and gives 18446744073709551615, while digit 6 fails
        // because (kMax - 6) / 10 is 1844674407370955160. Only the first run counts, so "item 7 or
        // 12" gives 7.
        if (value > (kMax - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

// Joins the three fields with single spaces; empty fields leave doubled spaces in the result.
std::string item_statement(const intelligence::KnowledgeItem& item) {
    return item.subject + " " + item.predicate + " " + item.object;
}

}  // namespace lens_routing

// Each enumerator has its own case; "UNKNOWN" is reached only by a value outside them, such as one
// made by a cast.
const char* explain_query_to_string(ExplainQuery type) {
    switch (type) {
        case ExplainQuery::WHY: return "WHY";
        case ExplainQuery::HOW: return "HOW";
        case ExplainQuery::WHAT_IF: return "WHAT_IF";
        case ExplainQuery::CONFIDENCE: return "CONFIDENCE";
        case ExplainQuery::EVIDENCE: return "EVIDENCE";
        case ExplainQuery::PROVENANCE: return "PROVENANCE";
        case ExplainQuery::IDENTITY: return "IDENTITY";
        case ExplainQuery::FORECAST: return "FORECAST";
        case ExplainQuery::DECISION: return "DECISION";
        case ExplainQuery::LEARNING: return "LEARNING";
    }
    return "UNKNOWN";
}

std::string ExplanationResponse::to_json() const {
    std::string out;
    // A capacity hint only: doubling the narrative leaves room for escaping, and the string still
    // grows if the guess is short.
    out.reserve(256 + query_text.size() + title.size() + narrative.size() * 2);
    // Writes "name":"escaped", and always ends with a comma. For that reason the number members
    // that follow start without a leading comma, and each text member must be followed by another
    // member.
    auto text = [&out](const char* name, const std::string& value) {
        out += '"';
        out += name;
        out += "\":\"";
        out += util::json_escape(value);
        out += "\",";
    };
    out += "{\"query_type\":\"";
    out += explain_query_to_string(type);
    out += "\",";
    text("query_text", query_text);
    text("title", title);
    text("narrative", narrative);
    text("confidence_summary", confidence_summary);
    text("uncertainty_summary", uncertainty_summary);
    text("evidence_summary", evidence_summary);
    out += "\"confidence\":" + util::fixed_number(util::finite_or_zero(confidence), 3);
    out += ",\"uncertainty\":" + util::fixed_number(util::finite_or_zero(uncertainty), 3);
    out += ",\"evidence_count\":" + std::to_string(evidence_count);
    out += ",\"word_count\":" + std::to_string(word_count);
    out += ",\"generated_at_ns\":" + std::to_string(generated_at_ns);
    out += '}';
    return out;
}

// True whenever the title equals kUsageAnswerTitle, which parse_and_explain sets on its fallback;
// a view whose title happened to be the same text would count too.
bool ExplanationResponse::is_usage_answer() const { return title == kUsageAnswerTitle; }

// Delegates with the system clock, so start_response stamps answers from util::SystemClock.
MirrorLens::MirrorLens() : MirrorLens(util::SystemClock::instance()) {}

MirrorLens::MirrorLens(const util::Clock& clock) : clock_(clock) {}

MirrorLens::~MirrorLens() = default;

void MirrorLens::set_evidence_narrator(intelligence::EvidenceNarrator* narrator) {
    // Each setter takes the lock exclusively, so swapping a pointer waits until no view holds it
    // shared. A pointer left null makes the views take their fallback answers.
    std::unique_lock lock(mutex_);
    sources_.narrator = narrator;
}

void MirrorLens::set_knowledge_store(intelligence::KnowledgeStore* store) {
    std::unique_lock lock(mutex_);
    sources_.store = store;
}

void MirrorLens::set_identity_model(intelligence::IdentityModel* model) {
    std::unique_lock lock(mutex_);
    sources_.identity = model;
}

void MirrorLens::set_uncertainty_manager(intelligence::UncertaintyManager* manager) {
    std::unique_lock lock(mutex_);
    sources_.uncertainty = manager;
}

void MirrorLens::set_causal_forecaster(intelligence::CausalForecaster* forecaster) {
    std::unique_lock lock(mutex_);
    sources_.forecaster = forecaster;
}

void MirrorLens::set_decision_engine(intelligence::DecisionReplayEngine* engine) {
    std::unique_lock lock(mutex_);
    sources_.decisions = engine;
}

void MirrorLens::set_decision_coach(intelligence::DecisionCoach* coach) {
    std::unique_lock lock(mutex_);
    sources_.coach = coach;
}

void MirrorLens::set_meta_learning(intelligence::MetaLearningEngine* engine) {
    std::unique_lock lock(mutex_);
    sources_.meta_learning = engine;
}

void MirrorLens::set_memory_layer(memory::MemoryLayer* layer) {
    std::unique_lock lock(mutex_);
    sources_.memory_layer = layer;
}

// Returns a copy of the pointer set, taken under the shared lock.
MirrorLens::Sources MirrorLens::sources() const {
    std::shared_lock lock(mutex_);
    return sources_;
}

// Every answer starts here, so generated_at_ns always comes from the clock's monotonic_ns, not
// from wall time.
ExplanationResponse MirrorLens::start_response(ExplainQuery type, std::string query_text) const {
    ExplanationResponse response;
    response.type = type;
    response.query_text = std::move(query_text);
    response.generated_at_ns = clock_.monotonic_ns();
    return response;
}

ExplanationResponse MirrorLens::explain(std::string_view question) const { return parse_and_explain(question); }

ExplanationResponse MirrorLens::parse_and_explain(std::string_view question) const {
    // Keywords are matched on the lowered copy, while the id is scanned from the question as
    // given; lowering leaves digits unchanged.
    const std::string lower = util::ascii_lower(question);
    const std::uint64_t id = lens_routing::first_digit_run(question);
    auto has = [&lower](std::string_view word) { return util::contains(lower, word); };

    // Plain substring tests, first match wins, so the order is part of the
    // answer: "show" holds "how" and "whole" holds "who".
    std::optional<ExplainQuery> kind;
    // For example, "How confident are you in 12?" holds "how", so it routes to HOW rather than
    // CONFIDENCE; "origin" also matches inside "original".
    if (has("why")) kind = ExplainQuery::WHY;
    else if (has("how")) kind = ExplainQuery::HOW;
    else if (has("confiden")) kind = ExplainQuery::CONFIDENCE;
    else if (has("evidence")) kind = ExplainQuery::EVIDENCE;
    else if (has("provenance") || has("origin")) kind = ExplainQuery::PROVENANCE;
    else if (has("predict") || has("forecast")) kind = ExplainQuery::FORECAST;
    else if (has("decision")) kind = ExplainQuery::DECISION;
    else if (has("learn")) kind = ExplainQuery::LEARNING;
    else if (has("entity") || has("who")) kind = ExplainQuery::IDENTITY;

    // Each view takes the lens lock shared for itself, so no thread ever holds
    // it twice (a second shared hold could wait behind a queued setter).
    if (kind && id != 0) {
        // An id of 0, from no digits or from an overflowing run, ends in the usage answer even
        // when a keyword matched. LEARNING can be chosen by "learn" but has no view here, and
        // WHAT_IF is never chosen by this parser.
        switch (*kind) {
            case ExplainQuery::WHY: return explain_why(id);
            case ExplainQuery::HOW: return explain_how(id);
            case ExplainQuery::CONFIDENCE: return explain_confidence(id);
            case ExplainQuery::EVIDENCE: return explain_evidence(id);
            case ExplainQuery::PROVENANCE: return explain_provenance(id);
            case ExplainQuery::FORECAST: return explain_forecast(id);
            case ExplainQuery::DECISION: return explain_decision(id);
            case ExplainQuery::IDENTITY: return explain_entity(id);
            case ExplainQuery::WHAT_IF:
            case ExplainQuery::LEARNING: break;
        }
    }

    // The usage answer keeps the detected kind, or WHY when none matched; for example, "what did
    // you learn" gives type LEARNING with the usage text. query_text holds the whole question.
    ExplanationResponse usage = start_response(kind.value_or(ExplainQuery::WHY), std::string(question));
    usage.title = std::string(kUsageAnswerTitle);
    usage.narrative = std::string(lens_routing::kUsageText);
    usage.confidence_summary = "N/A";
    usage.word_count = lens_routing::kUsageWordCount;
    return usage;
}

// Each public explain_ view takes the shared lock and then calls a route_ helper. The helpers read
// sources_ directly, so they must only run while the lock is held.
ExplanationResponse MirrorLens::explain_why(std::uint64_t item_id) const {
    std::shared_lock lock(mutex_);
    return route_why(item_id);
}

ExplanationResponse MirrorLens::explain_how(std::uint64_t item_id) const {
    std::shared_lock lock(mutex_);
    return route_how(item_id);
}

ExplanationResponse MirrorLens::explain_confidence(std::uint64_t item_id) const {
    std::shared_lock lock(mutex_);
    return route_confidence(item_id);
}

ExplanationResponse MirrorLens::explain_entity(std::uint64_t entity_id) const {
    std::shared_lock lock(mutex_);
    return route_entity(entity_id);
}

ExplanationResponse MirrorLens::route_why(std::uint64_t id) const {
    ExplanationResponse response = start_response(ExplainQuery::WHY, "why item #" + std::to_string(id));
    if (sources_.narrator == nullptr) {
        response.title = "No narrator available";
        response.narrative = "Evidence narrator not initialized.";
        return response;
    }
    // The narrator's notes fill the summaries first; fill_confidence_and_uncertainty then sets the
    // numbers and, when an uncertainty manager is set, replaces the uncertainty summary.
    auto narrative = sources_.narrator->narrate_knowledge(id, lens_routing::Detail::STANDARD);
    response.title = std::move(narrative.title);
    response.narrative = std::move(narrative.text);
    response.confidence_summary = std::move(narrative.confidence_note);
    response.uncertainty_summary = std::move(narrative.uncertainty_note);
    response.cited_item_ids = std::move(narrative.referenced_item_ids);
    response.word_count = narrative.word_count;
    fill_confidence_and_uncertainty(response, id);
    return response;
}

ExplanationResponse MirrorLens::route_how(std::uint64_t id) const {
    ExplanationResponse response = start_response(ExplainQuery::HOW, "how item #" + std::to_string(id));
    // With either source missing, only the type, query text and timestamp are set.
    if (sources_.store == nullptr || sources_.narrator == nullptr) return response;
    const intelligence::ProvenanceChain chain = sources_.store->trace_provenance(id);
    auto narrative = sources_.narrator->narrate_provenance(chain, lens_routing::Detail::FULL);
    response.title = "How: " + narrative.title;
    response.narrative = std::move(narrative.text);
    // An empty chain's product is 1: for an id nobody holds that would read
    // as full confidence in nothing.
    if (chain.nodes.empty()) {
        response.confidence_summary = "Nothing is known of item #" + std::to_string(id);
    } else {
        response.confidence = chain.overall_confidence;
        response.confidence_summary =
            "Chain confidence: " + lens_text::whole_percent_text(chain.overall_confidence) + "%";
    }
    response.cited_item_ids = std::move(narrative.referenced_item_ids);
    response.word_count = narrative.word_count;
    return response;
}

ExplanationResponse MirrorLens::route_confidence(std::uint64_t id) const {
    ExplanationResponse response =
        start_response(ExplainQuery::CONFIDENCE, "confidence for item #" + std::to_string(id));
    // Preset to 1 so the early returns, for no store or an unknown item, report 1; otherwise it is
    // recounted from the narrative.
    response.word_count = 1;
    if (sources_.store == nullptr) return response;
    const std::optional<intelligence::KnowledgeItem> item = sources_.store->get(id);
    if (!item) return response;

    response.title = "Confidence: " + lens_routing::item_statement(*item);
    response.confidence = item->confidence;
    response.uncertainty = item->uncertainty;
    std::string text = "Confidence: " + lens_text::percent(item->confidence, 1) + "%\n";
    text += "Uncertainty: " + lens_text::percent(item->uncertainty, 1) + "%\n\n";
    const auto history = sources_.store->get_confidence_history(id);
    if (!history.empty()) {
        text += "Confidence history (" + std::to_string(history.size()) + " points):\n";
        for (const auto& entry : history) {
            text += "  " + lens_text::percent(entry.confidence, 1) + "% - " + entry.reason + "\n";
        }
    }
    response.narrative = std::move(text);
    response.confidence_summary = "Current: " + lens_text::whole_percent_text(item->confidence) + "%";
    response.word_count = lens_text::word_count(response.narrative);
    // Reads the same item again; when an uncertainty manager is set, its classification replaces
    // the item's uncertainty and fills the uncertainty summary.
    fill_confidence_and_uncertainty(response, id);
    return response;
}

ExplanationResponse MirrorLens::route_entity(std::uint64_t id) const {
    ExplanationResponse response = start_response(ExplainQuery::IDENTITY, "entity #" + std::to_string(id));
    // Without a narrator, the answer carries only the type, query text and timestamp.
    if (sources_.narrator == nullptr) return response;
    auto narrative = sources_.narrator->narrate_entity(id, lens_routing::Detail::STANDARD);
    response.title = std::move(narrative.title);
    response.narrative = std::move(narrative.text);
    response.word_count = narrative.word_count;
    return response;
}

ExplanationResponse MirrorLens::explain_evidence(std::uint64_t item_id) const {
    std::shared_lock lock(mutex_);
    ExplanationResponse response =
        start_response(ExplainQuery::EVIDENCE, "evidence for item #" + std::to_string(item_id));
    response.word_count = 1;
    if (sources_.store == nullptr) return response;
    const std::optional<intelligence::KnowledgeItem> item = sources_.store->get(item_id);
    if (!item) return response;

    response.title = "Evidence for: " + lens_routing::item_statement(*item);
    const auto evidence = sources_.store->get_evidence(item_id);
    // "s" is added from two pieces upward, so 1 reads "1 piece" and 3 reads "3 pieces".
    std::string text = "This item is supported by " + std::to_string(evidence.size()) + " piece" +
                       (evidence.size() >= 2 ? "s" : "") + " of evidence:\n";
    std::size_t n = 0;
    for (const auto& piece : evidence) {
        // Pieces are numbered from 1, and each confidence is shown as a whole percent.
        text += "  " + std::to_string(++n) + ". " + piece.description + " (" + lens_text::percent(piece.confidence, 0) +
                "% confidence)\n";
    }
    response.narrative = std::move(text);
    response.evidence_count = evidence.size();
    response.confidence = item->confidence;
    response.word_count = lens_text::word_count(response.narrative);
    fill_confidence_and_uncertainty(response, item_id);
    return response;
}

ExplanationResponse MirrorLens::explain_provenance(std::uint64_t item_id) const {
    std::shared_lock lock(mutex_);
    ExplanationResponse response =
        start_response(ExplainQuery::PROVENANCE, "provenance for item #" + std::to_string(item_id));
    // With either source missing, the narrative stays empty and word_count is counted on that
    // empty text.
    if (sources_.store != nullptr && sources_.narrator != nullptr) {
        const intelligence::ProvenanceChain chain = sources_.store->trace_provenance(item_id);
        auto narrative = sources_.narrator->narrate_provenance(chain, lens_routing::Detail::STANDARD);
        response.title = std::move(narrative.title);
        response.narrative = std::move(narrative.text);
        if (!chain.nodes.empty()) response.confidence = chain.overall_confidence;  // as the how view
        response.cited_item_ids = std::move(narrative.referenced_item_ids);
    }
    response.word_count = lens_text::word_count(response.narrative);
    return response;
}

// The store's values are set first and the uncertainty manager's second, so the manager's
// uncertainty wins when both are present. An id the store does not hold leaves confidence as it
// was. This helper takes no lock of its own, so the caller must hold mutex_.
void MirrorLens::fill_confidence_and_uncertainty(ExplanationResponse& response, std::uint64_t id) const {
    if (sources_.store != nullptr) {
        if (const auto item = sources_.store->get(id)) {
            response.confidence = item->confidence;
            response.uncertainty = item->uncertainty;
        }
    }
    if (sources_.uncertainty != nullptr) {
        const intelligence::UncertaintyProfile profile = sources_.uncertainty->classify(id);
        response.uncertainty = profile.uncertainty;
        response.uncertainty_summary = "Uncertainty: " + lens_text::whole_percent_text(profile.uncertainty) +
                                       "% " + intelligence::uncertainty_type_to_string(profile.dominant_type);
    }
}

// Takes its own shared lock and returns only the BRIEF narrative text, so call it without the lock
// held.
std::string MirrorLens::build_why_narrative(std::uint64_t item_id) const {
    std::shared_lock lock(mutex_);
    if (sources_.narrator == nullptr) return "No narrator available to explain this item.";
    return sources_.narrator->narrate_knowledge(item_id, lens_routing::Detail::BRIEF).text;
}

// Needs both the store and the narrator, like the how view, but returns only the BRIEF text with
// no numbers or citations.
std::string MirrorLens::build_how_narrative(std::uint64_t item_id) const {
    std::shared_lock lock(mutex_);
    if (sources_.store == nullptr || sources_.narrator == nullptr) return "No provenance data available for this item.";
    const intelligence::ProvenanceChain chain = sources_.store->trace_provenance(item_id);
    return sources_.narrator->narrate_provenance(chain, lens_routing::Detail::BRIEF).text;
}

}  // namespace velmor::web
