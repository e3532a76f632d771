#include "reasoning/root_cause_analyzer.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace velmor::reasoning {

std::vector<std::uint64_t> RootCauseAnalyzer::find_root_causes(std::uint64_t entity_id, const DependencyGraph& graph,
                                                               bool graph_locked, const AnalysisLimits& limits) {
    std::unordered_map<std::uint64_t, float> scores;
    for (const DependencyNode& node : graph.nodes) {
        if (node.entity_id != entity_id) scores[node.entity_id] = node.weight;
    }
    for (const auto& [id, influence] : graph.influence_scores) {
        if (id != entity_id) scores[id] += 0.25f * influence;
    }
    {
        std::shared_lock<GraphMutex> lock(graph_.mutex, std::defer_lock);
        if (!graph_locked && !lock.try_lock_for(limits.lock_wait)) throw AnalysisTimedOut();
        auto in = graph_.in_edges.find(entity_id);
        if (in != graph_.in_edges.end()) {
            for (std::uint64_t edge_id : in->second) {
                auto it = graph_.edges.find(edge_id);
                if (it == graph_.edges.end()) continue;
                const CausalEdge& edge = it->second;
                if (static_cast<std::uint8_t>(edge.evidence_grade) >= 2 && edge.metadata == 0) continue;
                if (edge.src_id == entity_id) continue;
                scores[edge.src_id] += 0.5f * edge.confidence;
            }
        }
    }
    // Only positive scores can be root causes; dropping the rest first also keeps a
    // NaN out of the sort, which needs a strict weak order.
    std::vector<std::pair<std::uint64_t, float>> ranked;
    for (const auto& entry : scores) {
        if (entry.second > 0.0f) ranked.push_back(entry);
    }
    // Equal scores have no meaningful order; the id tie-break only makes runs repeatable.
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    std::vector<std::uint64_t> out;
    for (const auto& [id, score] : ranked) {
        (void)score;
        if (out.size() >= kMaxRootCauses) break;
        out.push_back(id);
    }
    return out;
}

}  // namespace velmor::reasoning
