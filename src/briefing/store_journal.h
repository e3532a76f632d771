// The daemon's activity journal as the query engine sees it: questions are
// answered from the real journal, read against the same clock that stamps it.
#pragma once

#include <string>

#include "activity/activity_store.h"
#include "briefing/activity_journal.h"
#include "util/clock.h"

namespace velmor::briefing {

class StoreJournal final : public ActivityJournal {
public:
    // Both must outlive this object; the journal guards itself.
    explicit StoreJournal(const activity::ActivityStore& store,
                          const util::Clock& clock = util::SystemClock::instance())
        : store_(store), clock_(clock) {}

    ActivityAskAnswer answer_activity_question(const std::string& question) const override;
    const activity::ActivityStore* store() const override { return &store_; }

private:
    const activity::ActivityStore& store_;
    const util::Clock& clock_;
};

}  // namespace velmor::briefing
