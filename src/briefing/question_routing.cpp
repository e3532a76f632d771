#include "briefing/question_routing.h"

// Placeholder until the routing tests land.
namespace velmor::briefing {
bool looks_like_machine_temporal_question(const std::string&) { return false; }
bool looks_like_bare_app_question(const std::string&) { return false; }
bool looks_like_machine_vitals_question(const std::string&) { return false; }
bool should_prefer_journal_for_ask(const std::string&) { return true; }
bool looks_like_activity_question(const std::string&) { return false; }
}  // namespace velmor::briefing
