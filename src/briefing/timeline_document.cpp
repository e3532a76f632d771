#include "briefing/timeline_document.h"

// Placeholder until the timeline lands.
namespace velmor::briefing {
std::string build_timeline_json(const BriefingContext&, std::int32_t, std::uint64_t, bool) {
    return R"({"version":1,"entries":[],"cursor":{"has_more":false}})";
}
}  // namespace velmor::briefing
