/*
 * Forwards each question to the shared answer function, using this object's store and clock.
 */
#include "briefing/store_journal.h"

namespace velmor::briefing {

ActivityAskAnswer StoreJournal::answer_activity_question(const std::string& question) const {
    return briefing::answer_activity_question(&store_, question, clock_);
}

}  // namespace velmor::briefing
