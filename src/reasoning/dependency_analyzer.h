// The backward walk of one root-cause analysis: breadth-first along incoming
// edges from the target, recording each entity reached once with the product of
// the edge confidences on its path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <stdexcept>

#include "graph/temporal_graph.h"
#include "reasoning/reasoning_result.h"

namespace velmor::reasoning {

// Thrown inside an analysis that ran out of its time (a deadline passed between
// walk steps, or the graph's lock was not had in time). The engine turns it into
// the timed-out result; it never leaves the engine.
class AnalysisTimedOut : public std::runtime_error {
public:
    AnalysisTimedOut() : std::runtime_error("analysis timed out") {}
};

// Limits one analysis: how long to wait for the graph's lock when the caller
// does not hold it, and a test between walk steps that says to stop.
struct AnalysisLimits {
    std::chrono::milliseconds lock_wait{5000};
    std::function<bool()> should_stop;  // may be empty
};

// now_ns − window_secs s, or 0 when the window reaches past the epoch (or its
// nanoseconds overflow 64 bits): such a window keeps everything.
std::uint64_t window_lower_bound(std::uint64_t now_ns, std::uint64_t window_secs);

class DependencyAnalyzer {
public:
    explicit DependencyAnalyzer(TemporalGraph& graph) : graph_(graph) {}

    // With graph_locked false the walk takes the graph's shared lock itself,
    // waiting at most limits.lock_wait (AnalysisTimedOut otherwise), and lets
    // a queued writer have it between two steps, taking it back within the
    // same wait: the builder then waits for one step of a long walk, not all
    // of it, and the walk may read the graph on either side of a write.
    DependencyGraph analyze_dependencies(std::uint64_t entity_id, std::uint32_t max_depth, bool graph_locked,
                                         std::uint64_t window_secs, std::uint64_t now_ns,
                                         const AnalysisLimits& limits = {});
    // The walk itself; the caller holds the graph's lock at least shared.
    DependencyGraph analyze_dependencies_unlocked(std::uint64_t entity_id, std::uint32_t max_depth,
                                                  std::uint64_t window_secs, std::uint64_t now_ns,
                                                  const AnalysisLimits& limits = {}) {
        return walk(entity_id, max_depth, window_secs, now_ns, limits, nullptr);
    }

private:
    // `own_lock`: the walk's own hold, given up for queued writers; null when
    // the caller holds the graph.
    DependencyGraph walk(std::uint64_t entity_id, std::uint32_t max_depth, std::uint64_t window_secs,
                         std::uint64_t now_ns, const AnalysisLimits& limits, std::shared_lock<GraphMutex>* own_lock);

    TemporalGraph& graph_;
};

}  // namespace velmor::reasoning
