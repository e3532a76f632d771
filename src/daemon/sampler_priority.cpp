// Priority providers of the pipe-link sampler; see the header.

#include "daemon/sampler_priority.h"

#include "collector/collector.h"
#include "collector/darwin_backend.h"
#include "graph/temporal_graph.h"

namespace velmor::daemon {

int focused_pid_of(const ICollectorBackend* backend) {
    // The cast gives null for a null backend or any backend that is not the Darwin one, and either
    // case answers 0.
    const auto* live = dynamic_cast<const DarwinBackend*>(backend);
    return live ? live->last_focus_pid.load() : 0;
}

std::vector<int> hot_pids_of(const TemporalGraph& graph) {
    std::vector<int> pids;
    // Never blocks: if a writer holds the graph, the caller gets an empty list at once.
    if (!graph.mutex.try_lock_shared()) return pids;
    // Two slots per open edge, one for each end.
    pids.reserve(graph.open_edge_by_key.size() * 2);
    for (const auto& entry : graph.open_edge_by_key) {
        auto edge = graph.edges.find(entry.second);
        // Index entries whose edge is no longer in the map are skipped.
        if (edge == graph.edges.end()) continue;
        for (std::uint64_t end : {edge->second.src_id, edge->second.dst_id}) {
            auto entity = graph.entities.find(end);
            // A death timestamp of 0 marks an entity still alive; ended processes are left out.
            if (entity != graph.entities.end() && entity->second.death_ts == 0)
                pids.push_back(static_cast<int>(entity->second.pid));
        }
    }
    // Unlocked by hand; no path between the lock and here returns early.
    graph.mutex.unlock_shared();
    return pids;
}

FdSamplerPriorityContext make_fd_priority_context(const Collector& collector, const TemporalGraph& graph) {
    FdSamplerPriorityContext context;
    // The active backend is looked up on each call, so a change of backend is followed.
    context.focused_pid = [&collector] { return focused_pid_of(collector.active_backend()); };
    context.hot_pids = [&graph] { return hot_pids_of(graph); };
    return context;
}

}  // namespace velmor::daemon
