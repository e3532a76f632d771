// Journal sessions as people remember them: noise dropped, back-to-back
// sessions of one application joined, short detours folded, and the result
// grouped into day moments. Pure functions over copies of journal data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "activity/activity_store.h"

namespace velmor::briefing {

struct ConsolidatedSession {
    std::string app_name;  // as the journal stored the run's first session
    std::string bundle_id;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;  // 0 while any merged session is open
    std::uint64_t session_count = 0;
};

struct ConsolidateOptions {
    std::int64_t merge_gap_ms = 90000;
    std::uint64_t blip_ms = 15000;
};

struct DayMoment {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;  // never 0: an open session counts as now
    std::string primary_app;
    std::uint64_t primary_ms = 0;
    std::vector<ConsolidatedSession> sessions;  // start order
};

// Ascending start order; the input is not changed.
std::vector<ConsolidatedSession> consolidate_sessions(const std::vector<activity::AppSession>& sessions,
                                                      std::uint64_t now_ms, ConsolidateOptions options);
// The same over sessions the journal lends (see read_sessions_since).
std::vector<ConsolidatedSession> consolidate_sessions(const std::vector<const activity::AppSession*>& sessions,
                                                      std::uint64_t now_ms, ConsolidateOptions options);

// Ascending start order; every moment but the last lasted min_moment_ms.
std::vector<DayMoment> build_moments(const std::vector<ConsolidatedSession>& consolidated, std::uint64_t now_ms,
                                     std::uint64_t min_moment_ms);

}  // namespace velmor::briefing
