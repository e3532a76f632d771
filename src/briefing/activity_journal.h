// What the query engine asks of the activity journal: an answer to a free-text
// question. The daemon's implementation answers from the real journal; query
// tests hand the engine small fakes.
#pragma once

#include <string>

#include "briefing/activity_answer.h"

namespace velmor::briefing {

class ActivityJournal {
public:
    virtual ~ActivityJournal() = default;
    virtual ActivityAskAnswer answer_activity_question(const std::string& question) const = 0;
    // The journal itself, for name resolution; null in fakes.
    virtual const activity::ActivityStore* store() const { return nullptr; }
};

}  // namespace velmor::briefing
