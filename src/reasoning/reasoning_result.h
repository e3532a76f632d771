// What one root-cause analysis finds: the backward dependency walk from the
// target, the influence scores that went into the ranking, and up to five root
// causes, best first.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace velmor::reasoning {

struct DependencyNode {
    std::uint64_t entity_id = 0;
    float weight = 1.0f;               // product of the edge confidences on the path
    std::vector<std::uint64_t> path;   // target first, this entity last
};

struct DependencyGraph {
    std::vector<DependencyNode> nodes;  // in the order the walk reached them
    std::map<std::uint64_t, float> influence_scores;
};

struct ReasoningResult {
    std::vector<std::uint64_t> root_causes;  // at most 5, never the target
    DependencyGraph dependency_graph;
    std::map<std::uint64_t, float> influence_scores;
    bool timed_out = false;  // then every other member is empty
};

}  // namespace velmor::reasoning
