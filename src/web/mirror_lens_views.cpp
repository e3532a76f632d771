// The forecast and decision views, the provenance diagram and the status
// summaries of the Mirror Lens; each holds the lens lock shared for its run.
#include <mutex>
#include <optional>
#include <utility>

#include "intelligence/knowledge/identity_model.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/orchestration/causal_forecaster.h"
#include "intelligence/orchestration/decision_record.h"
#include "intelligence/orchestration/decision_replay_engine.h"
#include "intelligence/orchestration/meta_learning_engine.h"
#include "util/json_escape.h"
#include "web/mirror_lens.h"
#include "web/mirror_lens_text.h"

namespace velmor::web {

namespace lens_text {

namespace xml_detail {

// U+FFFD in UTF-8 is three bytes, and each rejected input byte yields one copy, so that part of
// the output can be three times the input's size.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace xml_detail

// Walks the input once. ASCII bytes are escaped or replaced one at a time. A non-ASCII lead byte
// is either copied with its whole sequence or replaced alone, so after a bad byte the scan resumes
// at the very next one. Quotes pass through, so the result suits element text, which is where
// every caller here puts it. Example: "a", byte 0x01, "<", "é" give "a", U+FFFD, "&lt;", "é".
std::string xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                default:
                    // Tab, line feed and carriage return are the only C0 control bytes XML 1.0
                    // allows in text; the other C0 bytes and DEL are replaced.
                    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) out += xml_detail::kReplacement;
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A length of 0 means the bytes at i do not start a sequence the helper accepts; only that
        // one byte is then replaced.
        const std::size_t len = util::utf8_sequence_length(text, i);
        if (len == 0) {
            out += xml_detail::kReplacement;
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace lens_text

namespace lens_views {

// Descriptions this long or longer are shortened to fit a box.
constexpr std::size_t kDescriptionCutAt = 19;
// Both count bytes, not characters. An 18-byte description shows whole, while a 19-byte one keeps
// at most 16 bytes plus "..". So a box shows at most 18 bytes of description before escaping.
constexpr std::size_t kDescriptionKeep = 16;

// Fill is for the box; stroke is for its border and also for its percent text.
struct NodeColours {
    const char* fill;
    const char* stroke;
};

// Three bands: 0.8 and up, 0.5 up to 0.8, and the rest. A NaN fails both comparisons and lands in
// the lowest band.
NodeColours colours_for(double confidence) {
    if (confidence >= 0.8) return {"#1a3a2a", "#4ade80"};
    if (confidence >= 0.5) return {"#3a3a1a", "#facc15"};
    return {"#3a1a1a", "#f87171"};
}

// Cuts before escaping, so a reference such as &amp; is never split, and utf8_cut may back off
// below 16 bytes to keep a character whole. Example: the 20-byte "abcdefghijklmnopqrst" becomes
// "abcdefghijklmnop..".
std::string box_description(const std::string& description) {
    if (description.size() < kDescriptionCutAt) return lens_text::xml_text(description);
    const std::size_t keep = lens_text::utf8_cut(description, kDescriptionKeep);
    const std::string_view kept = std::string_view(description).substr(0, keep);
    return lens_text::xml_text(kept) + "..";
}

}  // namespace lens_views

ExplanationResponse MirrorLens::explain_forecast(std::uint64_t forecast_id) const {
    std::shared_lock lock(mutex_);
    ExplanationResponse response = start_response(ExplainQuery::FORECAST, "forecast #" + std::to_string(forecast_id));
    if (sources_.forecaster != nullptr) {
        for (const auto& forecast : sources_.forecaster->get_all_forecasts()) {
            if (forecast.id != forecast_id) continue;
            response.title = std::string("Forecast: ") + intelligence::forecast_type_to_string(forecast.type);
            response.narrative = forecast.description + "\n\nBasis: " + forecast.basis;
            response.confidence = forecast.confidence;
            response.confidence_summary = "Confidence: " + lens_text::whole_percent_text(forecast.confidence) +
                                          "% (range: " + lens_text::whole_percent_text(forecast.confidence_low) +
                                          "% - " + lens_text::whole_percent_text(forecast.confidence_high) + "%)";
            break;
        }
    }
    // Counted even when no forecast matched, so an empty narrative reports 1.
    response.word_count = lens_text::word_count(response.narrative);
    return response;
}

ExplanationResponse MirrorLens::explain_decision(std::uint64_t decision_id) const {
    std::shared_lock lock(mutex_);
    ExplanationResponse response = start_response(ExplainQuery::DECISION, "decision #" + std::to_string(decision_id));
    if (sources_.decisions != nullptr) {
        // An unknown id, or no decision engine, leaves the answer as start_response gave it, with
        // word_count then 1.
        if (const auto record = sources_.decisions->get(decision_id)) {
            response.title = std::string("Decision: ") + intelligence::decision_type_to_string(record->type);
            response.narrative = "Action: " + record->action + "\nRationale: " + record->rationale +
                                 "\nOutcome: " + intelligence::outcome_to_string(record->outcome) +
                                 "\nImpact: " + util::fixed_number(util::finite_or_zero(record->impact_score), 2);
            response.confidence = record->confidence_at_decision;
        }
    }
    response.word_count = lens_text::word_count(response.narrative);
    return response;
}

// Lays the chain out left to right in 180-unit columns, one per node in chain order. Each column
// has a 140×60 box at x = 20 + 180i and three centred text lines at x = 90 + 180i: source label
// (escaped, not shortened), shortened description and percent. The lock is held while the store
// traces the chain.
std::string MirrorLens::render_provenance_svg(std::uint64_t item_id) const {
    std::shared_lock lock(mutex_);
    if (sources_.store == nullptr) return {};
    const intelligence::ProvenanceChain chain = sources_.store->trace_provenance(item_id);
    if (chain.nodes.empty()) return {};

    // Width and viewBox share this value, so one unit is one pixel; 3 nodes give 540, with the
    // last box ending at 520.
    const std::string width = std::to_string(180 * static_cast<std::uint64_t>(chain.nodes.size()));
    std::string svg;
    svg.reserve(600 + chain.nodes.size() * 600);
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + width + "\" height=\"100\" viewBox=\"0 0 " + width +
           " 100\" style=\"font-family:IBM Plex Mono,monospace;font-size:11px;\">";
    // One shared marker that every arrow names in marker-end; refX 8 puts the arrowhead's tip at
    // the end of the line.
    svg += "<defs><marker id=\"arrow\" markerWidth=\"8\" markerHeight=\"6\" refX=\"8\" refY=\"3\" orient=\"auto\">"
           "<polygon points=\"0 0, 8 3, 0 6\" fill=\"#666\"/></marker></defs>";
    for (std::size_t i = 0; i < chain.nodes.size(); ++i) {
        const auto& node = chain.nodes[i];
        const lens_views::NodeColours colours = lens_views::colours_for(node.confidence);
        const std::string box_x = std::to_string(20 + 180 * i);
        const std::string mid_x = std::to_string(90 + 180 * i);
        svg += "<rect x=\"" + box_x + "\" y=\"20\" width=\"140\" height=\"60\" rx=\"6\" fill=\"" + colours.fill +
               "\" stroke=\"" + colours.stroke + "\" stroke-width=\"1.5\"/>";
        svg += "<text x=\"" + mid_x + "\" y=\"36\" text-anchor=\"middle\" fill=\"#aaa\" font-size=\"9\">" +
               lens_text::xml_text(node.source_label) + "</text>";
        svg += "<text x=\"" + mid_x + "\" y=\"54\" text-anchor=\"middle\" fill=\"#ddd\" font-size=\"11\">" +
               lens_views::box_description(node.description) + "</text>";
        svg += "<text x=\"" + mid_x + "\" y=\"70\" text-anchor=\"middle\" fill=\"" + colours.stroke +
               "\" font-size=\"10\" font-weight=\"bold\">" + lens_text::percent(node.confidence, 0) + "%</text>";
        // n nodes get n − 1 arrows. For i = 0 the line runs from 162, 2 past the box's right edge
        // at 160, to 198, 2 short of the next box at 200.
        if (i + 1 < chain.nodes.size()) {
            const std::string from_x = std::to_string(162 + 180 * i);
            const std::string to_x = std::to_string(198 + 180 * i);
            svg += "<line x1=\"" + from_x + "\" y1=\"50\" x2=\"" + to_x +
                   "\" y2=\"50\" stroke=\"#666\" stroke-width=\"1.5\" marker-end=\"url(#arrow)\"/>";
        }
    }
    // The overall figure is the chain's own, not one derived here from the nodes, and it sits
    // below the boxes at y = 96.
    svg += "<text x=\"20\" y=\"96\" fill=\"#888\" font-size=\"10\">Overall: " +
           lens_text::percent(chain.overall_confidence, 0) + "% confidence</text></svg>";
    return svg;
}

// Fills each figure only when its collaborator is wired. The two ratios go through finite_or_zero,
// so NaN or infinity read as 0. forecasts_active is the size of the forecaster's full forecast
// list.
LensHealth MirrorLens::get_system_health() const {
    std::shared_lock lock(mutex_);
    LensHealth health;
    if (sources_.store != nullptr) {
        health.knowledge_items = sources_.store->get_item_count();
        health.overall_confidence = util::finite_or_zero(sources_.store->get_average_confidence());
    }
    if (sources_.identity != nullptr) health.identity_traits = sources_.identity->get_trait_count();
    if (sources_.decisions != nullptr) health.decisions_made = sources_.decisions->get_decision_count();
    if (sources_.forecaster != nullptr) health.forecasts_active = sources_.forecaster->get_all_forecasts().size();
    if (sources_.meta_learning != nullptr) {
        health.meta_events = sources_.meta_learning->get_event_count();
        health.learning_effectiveness = util::finite_or_zero(sources_.meta_learning->get_learning_effectiveness());
    }
    return health;
}

// Adds one line per wired collaborator, in a fixed order; with none wired, only the heading line
// is returned. Each figure comes from a separate call under the same shared lock, and percent
// writes a non-finite value as 0.
std::string MirrorLens::get_dashboard_summary() const {
    std::shared_lock lock(mutex_);
    std::string out = "Velmor System Status:\n";
    if (sources_.store != nullptr) {
        out += "  Knowledge: " + std::to_string(sources_.store->get_item_count()) + " items, " +
               lens_text::percent(sources_.store->get_average_confidence(), 0) + "% avg confidence\n";
    }
    if (sources_.identity != nullptr) {
        out += "  Identity: " + std::to_string(sources_.identity->get_entity_count()) + " entities, " +
               std::to_string(sources_.identity->get_trait_count()) + " traits\n";
    }
    if (sources_.decisions != nullptr) {
        out += "  Decisions: " + std::to_string(sources_.decisions->get_decision_count()) + " recorded, " +
               std::to_string(sources_.decisions->get_evaluated_count()) + " evaluated\n";
    }
    if (sources_.forecaster != nullptr) {
        out += "  Forecasts: " + std::to_string(sources_.forecaster->get_all_forecasts().size()) + " active\n";
    }
    if (sources_.meta_learning != nullptr) {
        out += "  Meta-learning: " + std::to_string(sources_.meta_learning->get_event_count()) +
               " events, effectiveness " + lens_text::percent(sources_.meta_learning->get_learning_effectiveness(), 0) +
               "%\n";
    }
    return out;
}

}  // namespace velmor::web
