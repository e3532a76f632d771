// Plain-English answers from the activity journal: what the user did, in which
// applications, on which files and what agents reported, with a confidence and
// up to five pieces of evidence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/clock.h"

namespace velmor::activity {
class ActivityStore;
}

namespace velmor::briefing {

struct ActivityEvidenceItem {
    std::string label;
    std::string kind;  // "app_session", "file_edit" or "agent_activity"
    std::string app;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
};

struct ActivityAskAnswer {
    bool answered = false;  // the journal took the question, even with no hit
    std::string text;
    double confidence = 0.0;
    std::vector<std::string> notes;
    std::vector<ActivityEvidenceItem> evidence;  // at most five
};

// Not answered without a journal or for a question that is not about the
// user's activity.
ActivityAskAnswer answer_activity_question(const activity::ActivityStore* store, const std::string& question,
                                           const util::Clock& clock = util::SystemClock::instance());

}  // namespace velmor::briefing
