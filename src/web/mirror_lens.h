// Answers free-text questions about what the system believes (why, how, how
// confident, what evidence and origin, what about an entity, a forecast or a
// decision) and draws provenance diagrams, from the knowledge objects the
// daemon hands it. It holds no knowledge of its own and knows nothing of HTTP.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"

namespace velmor {
namespace memory { class MemoryLayer; }
namespace intelligence {
class EvidenceNarrator;
class KnowledgeStore;
class IdentityModel;
class UncertaintyManager;
class CausalForecaster;
class DecisionReplayEngine;
class DecisionCoach;
class MetaLearningEngine;
}  // namespace intelligence
}  // namespace velmor

namespace velmor::web {

enum class ExplainQuery : std::uint8_t {
    WHY = 0,
    HOW = 1,
    WHAT_IF = 2,  // nothing produces it; kept so the names stay stable
    CONFIDENCE = 3,
    EVIDENCE = 4,
    PROVENANCE = 5,
    IDENTITY = 6,
    FORECAST = 7,
    DECISION = 8,
    LEARNING = 9,  // no view answers it: always the usage answer
};

// "WHY" … "LEARNING"; "UNKNOWN" for any other value.
const char* explain_query_to_string(ExplainQuery type);

// One answer of the lens. Every view starts from all texts empty and all
// numbers 0 and fills in what its sources give.
struct ExplanationResponse {
    ExplainQuery type = ExplainQuery::WHY;
    std::string query_text;
    std::string title;
    std::string narrative;
    std::string confidence_summary;
    std::string uncertainty_summary;
    std::string evidence_summary;  // nothing fills it
    double confidence = 0.0;
    double uncertainty = 0.0;
    std::uint64_t evidence_count = 0;
    std::vector<std::uint64_t> cited_item_ids;  // not serialised
    std::uint64_t generated_at_ns = 0;          // monotonic
    std::uint64_t word_count = 0;

    // One object, members in fixed order, no spaces; confidence and
    // uncertainty with three decimals, a non-finite value written 0.
    std::string to_json() const;

    // True for the answer to a question the routing could not place (its
    // narrative is the usage text), so callers that quote the narrative as
    // content can leave it out.
    bool is_usage_answer() const;
};

// The title of the usage answer.
inline constexpr std::string_view kUsageAnswerTitle = "System Explanation";

// Seven figures of the lens's collaborators; each 0 when its collaborator is
// not set.
struct LensHealth {
    std::uint64_t knowledge_items = 0;
    std::uint64_t identity_traits = 0;
    std::uint64_t decisions_made = 0;
    std::uint64_t forecasts_active = 0;
    std::uint64_t meta_events = 0;
    double overall_confidence = 0.0;
    double learning_effectiveness = 0.0;
};

class MirrorLens {
public:
    // `generated_at_ns` of the answers comes from `clock`'s monotonic reading;
    // the clock must outlive the lens.
    MirrorLens();
    explicit MirrorLens(const util::Clock& clock);
    ~MirrorLens();
    MirrorLens(const MirrorLens&) = delete;
    MirrorLens& operator=(const MirrorLens&) = delete;

    // Each stores a non-owning reference (null allowed) under the lens lock.
    void set_evidence_narrator(intelligence::EvidenceNarrator* narrator);
    void set_knowledge_store(intelligence::KnowledgeStore* store);
    void set_identity_model(intelligence::IdentityModel* model);
    void set_uncertainty_manager(intelligence::UncertaintyManager* manager);
    void set_causal_forecaster(intelligence::CausalForecaster* forecaster);
    void set_decision_engine(intelligence::DecisionReplayEngine* engine);
    void set_decision_coach(intelligence::DecisionCoach* coach);
    void set_meta_learning(intelligence::MetaLearningEngine* engine);
    void set_memory_layer(memory::MemoryLayer* layer);

    // What is wired, copied under the lock.
    struct Sources {
        intelligence::EvidenceNarrator* narrator = nullptr;
        intelligence::KnowledgeStore* store = nullptr;
        intelligence::IdentityModel* identity = nullptr;
        intelligence::UncertaintyManager* uncertainty = nullptr;
        intelligence::CausalForecaster* forecaster = nullptr;
        intelligence::DecisionReplayEngine* decisions = nullptr;
        intelligence::DecisionCoach* coach = nullptr;
        intelligence::MetaLearningEngine* meta_learning = nullptr;
        memory::MemoryLayer* memory_layer = nullptr;
    };
    Sources sources() const;

    // Routes a free-text question to a view by the first matching keyword and
    // the first run of digits (the id); an unplaceable question, an id of 0
    // (also a digit run too long for 64 bits) or a learning question gets the
    // usage answer. `explain` is the same call.
    ExplanationResponse explain(std::string_view question) const;
    ExplanationResponse parse_and_explain(std::string_view question) const;

    // The views; each takes the lens lock shared for its whole run.
    ExplanationResponse explain_why(std::uint64_t item_id) const;
    ExplanationResponse explain_how(std::uint64_t item_id) const;
    ExplanationResponse explain_confidence(std::uint64_t item_id) const;
    ExplanationResponse explain_entity(std::uint64_t entity_id) const;
    ExplanationResponse explain_evidence(std::uint64_t item_id) const;
    ExplanationResponse explain_provenance(std::uint64_t item_id) const;
    ExplanationResponse explain_forecast(std::uint64_t forecast_id) const;
    ExplanationResponse explain_decision(std::uint64_t decision_id) const;

    // Plain one-level narratives, or a sentence saying what is missing.
    std::string build_why_narrative(std::uint64_t item_id) const;
    std::string build_how_narrative(std::uint64_t item_id) const;

    // The item's provenance chain as one SVG document; empty without a store
    // or when the chain has no nodes.
    std::string render_provenance_svg(std::uint64_t item_id) const;

    LensHealth get_system_health() const;
    // "Velmor System Status:" and one line per collaborator that is set.
    std::string get_dashboard_summary() const;

private:
    // Callers hold mutex_ shared.
    ExplanationResponse route_why(std::uint64_t id) const;
    ExplanationResponse route_how(std::uint64_t id) const;
    ExplanationResponse route_confidence(std::uint64_t id) const;
    ExplanationResponse route_entity(std::uint64_t id) const;
    void fill_confidence_and_uncertainty(ExplanationResponse& response, std::uint64_t id) const;
    ExplanationResponse start_response(ExplainQuery type, std::string query_text) const;

    const util::Clock& clock_;
    mutable std::shared_mutex mutex_;
    Sources sources_;
};

}  // namespace velmor::web
