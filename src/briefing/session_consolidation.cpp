#include "briefing/session_consolidation.h"

// Placeholder until consolidation lands.
namespace velmor::briefing {
std::vector<ConsolidatedSession> consolidate_sessions(const std::vector<activity::AppSession>&, std::uint64_t,
                                                      ConsolidateOptions) {
    return {};
}
std::vector<DayMoment> build_moments(const std::vector<ConsolidatedSession>&, std::uint64_t, std::uint64_t) {
    return {};
}
}  // namespace velmor::briefing
