// What the investigation engine learns about the machine through its hooks: the
// process list, one application's figures, and the power and graph summary,
// read from the per-process statistics, the power monitor and the graph.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "collector/proc_stats.h"
#include "reasoning/investigation_records.h"

namespace velmor {
class PowerMonitor;
class TemporalGraph;
}  // namespace velmor

namespace velmor::daemon {

using ProcessListProvider = std::function<std::vector<intelligence::ProcessStats>()>;
using AppStatsProvider = std::function<intelligence::AppStats(const std::string&)>;
using SystemSummaryProvider = std::function<intelligence::SystemSummary()>;

// How long the summary waits for the graph's shared lock. The engine reads only
// the power figures from it, so a writer holding the graph for long costs the
// two counts (left 0) rather than a query thread stuck without bound.
inline constexpr std::chrono::milliseconds kSummaryGraphWait{500};

// One record per listed process, in the statistics' order, field by field.
ProcessListProvider make_process_list_provider(darwin::ProcStatsSource source = {});

// The statistics' lookup of one application by name.
AppStatsProvider make_app_stats_provider(darwin::ProcStatsSource source = {});

// Battery and mains from the power monitor, then the graph's entity count and
// open-edge count. Both objects are referenced, not copied: they must outlive
// every holder of the returned function.
SystemSummaryProvider make_system_summary_provider(const PowerMonitor& power, const TemporalGraph& graph,
                                                   std::chrono::milliseconds graph_wait = kSummaryGraphWait);

}  // namespace velmor::daemon
