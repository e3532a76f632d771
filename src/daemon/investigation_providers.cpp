// The investigation hooks over this machine's statistics, power state and graph.

#include "daemon/investigation_providers.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "graph/temporal_graph.h"
#include "modes/power_monitor.h"

namespace velmor::daemon {

// Each call of the returned function reads the statistics afresh through the moved-in source;
// nothing is kept between calls.
ProcessListProvider make_process_list_provider(darwin::ProcStatsSource source) {
    return [source = std::move(source)] {
        const std::vector<darwin::ProcStats> stats = darwin::all_process_stats(source);
        std::vector<intelligence::ProcessStats> out;
        out.reserve(stats.size());
        for (const darwin::ProcStats& s : stats) {
            // Aggregate initialisation, so the values must follow the field order of
            // intelligence::ProcessStats; the pid is narrowed to a signed 32-bit value.
            out.push_back({s.name, static_cast<std::int32_t>(s.pid), s.cpu_percent, s.memory_mb});
        }
        return out;
    };
}

AppStatsProvider make_app_stats_provider(darwin::ProcStatsSource source) {
    return [source = std::move(source)](const std::string& name) {
        const darwin::ProcStats s = darwin::stats_for_app_name(name, source);
        // The found flag is copied through, so a caller can tell an application that is absent
        // from one whose figures are zero.
        return intelligence::AppStats{s.found, s.cpu_percent, s.memory_mb, static_cast<std::int32_t>(s.pid)};
    };
}

SystemSummaryProvider make_system_summary_provider(const PowerMonitor& power, const TemporalGraph& graph,
                                                   std::chrono::milliseconds graph_wait) {
    // Power and graph are captured by reference and the wait by value, so the function reads the
    // live objects each time it is called.
    return [&power, &graph, graph_wait] {
        intelligence::SystemSummary summary;
        // Read before the graph lock: sysfs reads are file I/O.
        const PowerState state = power.current();
        summary.battery_percent = static_cast<double>(state.battery_percent);
        summary.charging = state.on_ac;

        // Deferred so the lock can be tried with a timeout; if it times out, the summary goes back
        // with the power fields filled and the two counts as constructed.
        std::shared_lock<GraphMutex> lock(graph.mutex, std::defer_lock);
        if (!lock.try_lock_for(graph_wait)) return summary;
        // Both counts are read under the same shared lock, so they come from one consistent view
        // of the graph.
        summary.process_count = graph.entities.size();
        // open_edge_start holds exactly the open edges (end time 0).
        summary.open_edge_count = graph.open_edge_start.size();
        return summary;
    };
}

}  // namespace velmor::daemon
