#include "reasoning/dependency_analyzer.h"

#include <deque>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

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
    if (graph_locked) return analyze_dependencies_unlocked(entity_id, max_depth, window_secs, now_ns, limits);
    std::shared_lock<GraphMutex> lock(graph_.mutex, std::defer_lock);
    if (!lock.try_lock_for(limits.lock_wait)) throw AnalysisTimedOut();
    return analyze_dependencies_unlocked(entity_id, max_depth, window_secs, now_ns, limits);
}

DependencyGraph DependencyAnalyzer::analyze_dependencies_unlocked(std::uint64_t entity_id, std::uint32_t max_depth,
                                                                  std::uint64_t window_secs, std::uint64_t now_ns,
                                                                  const AnalysisLimits& limits) {
    DependencyGraph out;
    const std::uint64_t cutoff = window_secs != 0 ? window_lower_bound(now_ns, window_secs) : 0;
    std::unordered_set<std::uint64_t> visited{entity_id};
    std::deque<DependencyNode> queue;
    queue.push_back(DependencyNode{entity_id, 1.0f, {entity_id}});

    while (!queue.empty()) {
        if (limits.should_stop && limits.should_stop()) throw AnalysisTimedOut();
        DependencyNode node = std::move(queue.front());
        queue.pop_front();
        if (node.path.size() < max_depth) {
            auto in = graph_.in_edges.find(node.entity_id);
            if (in != graph_.in_edges.end()) {
                for (std::uint64_t edge_id : in->second) {
                    auto it = graph_.edges.find(edge_id);
                    if (it == graph_.edges.end()) continue;
                    const CausalEdge& edge = it->second;
                    if (window_secs != 0) {
                        const std::uint64_t end = edge.end_ts != 0 ? edge.end_ts : now_ns;
                        if (end < cutoff) continue;
                    }
                    if (static_cast<std::uint8_t>(edge.evidence_grade) >= 2 && edge.end_ts != 0 &&
                        edge.metadata == 0) {
                        continue;
                    }
                    if (!visited.insert(edge.src_id).second) continue;
                    DependencyNode next{edge.src_id, node.weight * edge.confidence, node.path};
                    next.path.push_back(edge.src_id);
                    queue.push_back(std::move(next));
                }
            }
        }
        out.nodes.push_back(std::move(node));
    }
    return out;
}

}  // namespace velmor::reasoning
