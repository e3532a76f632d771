#include "briefing/briefing_document.h"

// Placeholder until the briefing lands.
namespace velmor::briefing {
std::string build_briefing_json(const BriefingContext&) { return R"({"version":1})"; }
}  // namespace velmor::briefing
