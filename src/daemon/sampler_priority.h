// The two providers the daemon hands down to the pipe-link sampler so that its
// pid limit goes first to what the user is looking at (the focused application)
// and to the processes the graph is already following (pids on open edges).
#pragma once

#include <vector>

#include "collector/collector_backend.h"

namespace velmor {
class Collector;
class TemporalGraph;
}  // namespace velmor

namespace velmor::daemon {

// The pid the live backend last saw focused; 0 for any other backend or none.
int focused_pid_of(const ICollectorBackend* backend);

// Live pids at either end of every open edge, in the open-edge index's order (a
// pid may repeat). Never waits: a graph busy with a writer gives an empty list.
std::vector<int> hot_pids_of(const TemporalGraph& graph);

// Both providers over the collector's active backend and the graph, which must
// outlive every holder of the context.
FdSamplerPriorityContext make_fd_priority_context(const Collector& collector, const TemporalGraph& graph);

}  // namespace velmor::daemon
