// Ranks the entities a dependency walk reached, plus the influence scores and
// the target's direct incoming edges, into at most five root causes.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/temporal_graph.h"
#include "reasoning/dependency_analyzer.h"
#include "reasoning/reasoning_result.h"

namespace velmor::reasoning {

class RootCauseAnalyzer {
public:
    static constexpr std::size_t kMaxRootCauses = 5;

    explicit RootCauseAnalyzer(TemporalGraph& graph) : graph_(graph) {}

    // graph_locked: the caller of the analysis holds the graph's lock, so the
    // direct-edge pass must not take it again (a waiting writer would sit
    // between the two shared holds). Otherwise the lock is waited for at most
    // limits.lock_wait (AnalysisTimedOut otherwise).
    std::vector<std::uint64_t> find_root_causes(std::uint64_t entity_id, const DependencyGraph& graph,
                                                bool graph_locked = false, const AnalysisLimits& limits = {});

private:
    TemporalGraph& graph_;
};

}  // namespace velmor::reasoning
