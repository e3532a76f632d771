// Recall search: a free-text question answered with ranked journal moments of
// the last 30 days, and the scoring rule for one journal record that the
// plain-English answers share.
#pragma once

#include <cstdint>
#include <string>

#include "briefing/briefing_context.h"
#include "briefing/recall_query.h"

namespace velmor::briefing {

std::string build_timeline_search_json(const BriefingContext& context, const std::string& question,
                                       std::int32_t limit);

// 0, 10, 30 or 50.
int score_journal_text(const RecallQuery& query, const std::string& primary, const std::string& secondary,
                       const std::string& tertiary);

}  // namespace velmor::briefing
