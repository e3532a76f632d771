// SET MODE and the sampler's keys of SHOW INFO.
#include "intelligence/orchestration/pipeline_gate.h"
#include "query/query_engine.h"

namespace velmor::query {

namespace {

// Any value outside the three enumerators reads as "unknown".
const char* mode_name(OperationalMode mode) {
    switch (mode) {
        case OperationalMode::QUIET: return "quiet";
        case OperationalMode::OBSERVE: return "observe";
        case OperationalMode::INVESTIGATE: return "investigate";
    }
    return "unknown";
}

}  // namespace

// Adds nothing when no sampler is set.
void QueryEngine::add_sampler_status(std::map<std::string, std::string>& status) const {
    if (adaptive_sampler == nullptr) return;
    status["operational_mode"] = mode_name(adaptive_sampler->current_mode());
    status["mode_override"] = adaptive_sampler->is_pinned() ? "true" : "false";
}

void QueryEngine::set_mode(const ParsedQuery& query, QueryResult& result) {
    if (adaptive_sampler == nullptr) {
        result.message = "Adaptive sampler not configured";
        return;
    }
    // "auto" leaves the mode at OBSERVE and passes it unpinned.
    OperationalMode mode = OperationalMode::OBSERVE;
    bool pinned = true;
    if (query.mode == "quiet") {
        mode = OperationalMode::QUIET;
    } else if (query.mode == "observe") {
        mode = OperationalMode::OBSERVE;
    } else if (query.mode == "investigate") {
        mode = OperationalMode::INVESTIGATE;
    } else if (query.mode == "auto") {
        pinned = false;
    } else {
        // On an unknown name nothing is changed and success is not set here.
        result.message = "Invalid mode: " + query.mode;
        return;
    }
    adaptive_sampler->set_mode(mode, pinned);
    // The sampler's callbacks may have moved the mode again: report what holds now.
    const OperationalMode now = adaptive_sampler->current_mode();
    // The gate and the scheduler get the mode read back, not the one requested, so they agree with
    // what the result reports.
    intelligence::PipelineGate::instance().store(now);
    if (intelligence_scheduler != nullptr) intelligence_scheduler->set_mode(now);
    result.success = true;
    result.daemon_status["mode"] = mode_name(now);
    result.daemon_status["mode_override"] = adaptive_sampler->is_pinned() ? "true" : "false";
}

}  // namespace velmor::query
