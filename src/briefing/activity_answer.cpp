#include "briefing/activity_answer.h"

// Placeholder until the answers land.
namespace velmor::briefing {
ActivityAskAnswer answer_activity_question(const activity::ActivityStore*, const std::string&, const util::Clock&) {
    return {};
}
}  // namespace velmor::briefing
