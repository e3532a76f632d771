// Keyword tests that decide whether an ASK question is about what the user did
// (the activity journal answers) or what the machine did (the graph engines).
// Pure functions of the question text.
#pragma once

#include <string>

namespace velmor::briefing {

bool looks_like_machine_temporal_question(const std::string& q);
bool looks_like_bare_app_question(const std::string& q);
bool looks_like_machine_vitals_question(const std::string& q);
bool should_prefer_journal_for_ask(const std::string& q);
bool looks_like_activity_question(const std::string& q);

}  // namespace velmor::briefing
