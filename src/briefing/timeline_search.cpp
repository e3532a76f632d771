#include "briefing/timeline_search.h"

// Placeholder until the search lands.
namespace velmor::briefing {
std::string build_timeline_search_json(const BriefingContext&, const std::string&, std::int32_t) {
    return R"({"version":1,"query":"","entries":[]})";
}
int score_journal_text(const RecallQuery&, const std::string&, const std::string&, const std::string&) { return 0; }
}  // namespace velmor::briefing
