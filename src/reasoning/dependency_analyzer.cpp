#include "reasoning/dependency_analyzer.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

namespace velmor::reasoning {

std::uint64_t window_lower_bound(std::uint64_t now_ns, std::uint64_t window_secs) {
    constexpr std::uint64_t kNsPerSec = 1'000'000'000ULL;
    if (window_secs > std::numeric_limits<std::uint64_t>::max() / kNsPerSec) return 0;
    const std::uint64_t span = window_secs * kNsPerSec;
    return span >= now_ns ? 0 : now_ns - span;
}

DependencyGraph DependencyAnalyzer::analyze_dependencies(std::uint64_t entity_id, std::uint32_t max_depth,
                                                         bool graph_locked, std::uint64_t window_secs,
                                                         std::uint64_t now_ns, const AnalysisLimits& limits) {
    if (now_ns == 0) now_ns = graph_.clock().now_ns();
    if (graph_locked) return walk(entity_id, max_depth, window_secs, now_ns, limits, nullptr);
    std::shared_lock<GraphMutex> lock(graph_.mutex, std::defer_lock);
    if (!lock.try_lock_for(limits.lock_wait)) throw AnalysisTimedOut();
    return walk(entity_id, max_depth, window_secs, now_ns, limits, &lock);
}

DependencyGraph DependencyAnalyzer::walk(std::uint64_t entity_id, std::uint32_t max_depth, std::uint64_t window_secs,
                                         std::uint64_t now_ns, const AnalysisLimits& limits,
                                         std::shared_lock<GraphMutex>* own_lock) {
    DependencyGraph out;
    const std::uint64_t cutoff = window_secs != 0 ? window_lower_bound(now_ns, window_secs) : 0;
    const auto usable = [&](const CausalEdge& edge) {
        if (window_secs != 0 && (edge.end_ts != 0 ? edge.end_ts : now_ns) < cutoff) return false;
        // A finished relation seen only indirectly and tied to no resource says too little.
        return !(static_cast<std::uint8_t>(edge.evidence_grade) >= 2 && edge.end_ts != 0 && edge.metadata == 0);
    };

    // A source joins the walk through its first usable edge in the target's
    // in_edges order, and that edge alone gives its weight. The per-source
    // lists find that edge without reading the parallel edges of sources
    // already reached (a hub has thousands), and the ordinals put the new
    // sources back into in_edges order.
    struct Pick {
        std::uint64_t ordinal;
        std::uint64_t src_id;
        float confidence;
    };
    std::vector<Pick> picks;
    std::unordered_set<std::uint64_t> visited{entity_id};
    std::deque<DependencyNode> queue;
    queue.push_back(DependencyNode{entity_id, 1.0f, {entity_id}});

    while (!queue.empty()) {
        if (limits.should_stop && limits.should_stop()) throw AnalysisTimedOut();
        // The walk's state holds ids and values only, never a pointer into the
        // graph, so it can go on after a write.
        if (own_lock != nullptr && graph_.mutex.waiting_writers() != 0) {
            own_lock->unlock();
            if (!own_lock->try_lock_for(limits.lock_wait)) throw AnalysisTimedOut();
        }
        DependencyNode node = std::move(queue.front());
        queue.pop_front();
        const std::vector<TemporalGraph::InSource>* sources =
            node.path.size() < max_depth ? graph_.in_sources(node.entity_id) : nullptr;
        if (sources != nullptr) {
            picks.clear();
            for (const TemporalGraph::InSource& source : *sources) {
                if (visited.count(source.src_id) != 0) continue;
                for (const auto& [ordinal, edge_id] : source.edges) {
                    auto it = graph_.edges.find(edge_id);
                    if (it == graph_.edges.end() || !usable(it->second)) continue;
                    picks.push_back(Pick{ordinal, source.src_id, it->second.confidence});
                    break;
                }
            }
            std::sort(picks.begin(), picks.end(), [](const Pick& a, const Pick& b) { return a.ordinal < b.ordinal; });
            for (const Pick& pick : picks) {
                visited.insert(pick.src_id);
                DependencyNode next{pick.src_id, node.weight * pick.confidence, node.path};
                next.path.push_back(pick.src_id);
                queue.push_back(std::move(next));
            }
        }
        out.nodes.push_back(std::move(node));
    }
    return out;
}

}  // namespace velmor::reasoning
