// The daily briefing: a health line, the cards of the last 24 hours and the
// collector's sources, from the journal and one glance at the graph.
#pragma once

#include <string>

#include "briefing/briefing_context.h"

namespace velmor::briefing {

// Tries the graph's lock shared once and skips the graph when it is busy.
std::string build_briefing_json(const BriefingContext& context);

}  // namespace velmor::briefing
