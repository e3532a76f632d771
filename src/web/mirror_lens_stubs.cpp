/*
 * Gives each Mirror Lens member a body that does no lens work: every view, narrative, diagram,
 * health and summary call returns a default-constructed value (WHY type, empty texts, zero
 * numbers), to_json always gives an empty object, and every query type names itself "UNKNOWN".
 * Only two members carry logic: explain forwards to parse_and_explain, and is_usage_answer
 * compares the title. Since parse_and_explain returns an empty title, is_usage_answer on its
 * answer is false.
 */
#include "web/mirror_lens.h"

namespace velmor::web {

const char* explain_query_to_string(ExplainQuery) { return "UNKNOWN"; }
std::string ExplanationResponse::to_json() const { return "{}"; }
// Exact byte comparison, so any answer titled "System Explanation" counts, whichever view made it.
bool ExplanationResponse::is_usage_answer() const { return title == kUsageAnswerTitle; }
// Adds nothing of its own, so both entry points always answer identically.
ExplanationResponse MirrorLens::explain(std::string_view q) const { return parse_and_explain(q); }
ExplanationResponse MirrorLens::parse_and_explain(std::string_view) const { return {}; }
ExplanationResponse MirrorLens::explain_why(std::uint64_t) const { return {}; }
ExplanationResponse MirrorLens::explain_how(std::uint64_t) const { return {}; }
ExplanationResponse MirrorLens::explain_confidence(std::uint64_t) const { return {}; }
ExplanationResponse MirrorLens::explain_entity(std::uint64_t) const { return {}; }
ExplanationResponse MirrorLens::explain_evidence(std::uint64_t) const { return {}; }
ExplanationResponse MirrorLens::explain_provenance(std::uint64_t) const { return {}; }
ExplanationResponse MirrorLens::explain_forecast(std::uint64_t) const { return {}; }
ExplanationResponse MirrorLens::explain_decision(std::uint64_t) const { return {}; }
std::string MirrorLens::build_why_narrative(std::uint64_t) const { return {}; }
std::string MirrorLens::build_how_narrative(std::uint64_t) const { return {}; }
std::string MirrorLens::render_provenance_svg(std::uint64_t) const { return {}; }
LensHealth MirrorLens::get_system_health() const { return {}; }
std::string MirrorLens::get_dashboard_summary() const { return {}; }
ExplanationResponse MirrorLens::route_why(std::uint64_t) const { return {}; }
ExplanationResponse MirrorLens::route_how(std::uint64_t) const { return {}; }
ExplanationResponse MirrorLens::route_confidence(std::uint64_t) const { return {}; }
ExplanationResponse MirrorLens::route_entity(std::uint64_t) const { return {}; }
void MirrorLens::fill_confidence_and_uncertainty(ExplanationResponse&, std::uint64_t) const {}
ExplanationResponse MirrorLens::start_response(ExplainQuery, std::string) const { return {}; }

}  // namespace velmor::web
