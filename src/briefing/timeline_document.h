// The activity timeline: the journal's last week, newest first, paged by a
// time cursor, optionally grouped into day moments.
#pragma once

#include <cstdint>
#include <string>

#include "briefing/briefing_context.h"

namespace velmor::briefing {

// before_ms 0 pages from now; limit below 2 means 1.
std::string build_timeline_json(const BriefingContext& context, std::int32_t limit, std::uint64_t before_ms,
                                bool include_moments);

}  // namespace velmor::briefing
