// The dependency walk on hub-shaped graphs against a plain walk over every
// incoming edge (the walk's meaning, spelled out the slow way): the same nodes
// in the same order, with bit-identical weights and the same paths, and the
// same root causes, for every entity and window, in every state the graph's
// indexes can be in (grown, closed, pruned, reloaded, rebuilt, cleared).
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "reasoning/dependency_analyzer.h"
#include "reasoning/hub_graph.h"
#include "reasoning/root_cause_analyzer.h"
#include "support/temp_dir.h"

namespace velmor::reasoning {
namespace {

using velmor::testing::HubGraph;
using velmor::testing::kT0;

// Breadth-first over in_edges in index order; a source is taken at its first
// edge that is inside the window and not a closed, keyless edge of grade 2 or
// more, with the node's weight times that edge's confidence.
DependencyGraph reference_walk(const TemporalGraph& g, std::uint64_t target, std::uint32_t max_depth,
                               std::uint64_t window_secs, std::uint64_t now_ns) {
    DependencyGraph out;
    const std::uint64_t cutoff = window_secs != 0 ? window_lower_bound(now_ns, window_secs) : 0;
    std::unordered_set<std::uint64_t> visited{target};
    std::deque<DependencyNode> queue{DependencyNode{target, 1.0f, {target}}};
    while (!queue.empty()) {
        DependencyNode node = std::move(queue.front());
        queue.pop_front();
        auto in = g.in_edges.find(node.entity_id);
        if (node.path.size() < max_depth && in != g.in_edges.end()) {
            for (std::uint64_t edge_id : in->second) {
                auto it = g.edges.find(edge_id);
                if (it == g.edges.end()) continue;
                const CausalEdge& e = it->second;
                if (window_secs != 0 && (e.end_ts != 0 ? e.end_ts : now_ns) < cutoff) continue;
                if (static_cast<std::uint8_t>(e.evidence_grade) >= 2 && e.end_ts != 0 && e.metadata == 0) continue;
                if (!visited.insert(e.src_id).second) continue;
                DependencyNode next{e.src_id, node.weight * e.confidence, node.path};
                next.path.push_back(e.src_id);
                queue.push_back(std::move(next));
            }
        }
        out.nodes.push_back(std::move(node));
    }
    return out;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class HubWalkTest : public ::testing::Test, public HubGraph {
protected:
    // Every entity, every window, against the reference; `state` names the case.
    void expect_walks_match(const std::string& state) {
        std::shared_lock<GraphMutex> lock(g().mutex);
        for (const auto& [id, entity] : g().entities) {
            for (std::uint64_t window : {0ULL, 60ULL, 600ULL, 1800ULL, 3000ULL}) {
                for (std::uint32_t depth : {1U, 3U, 5U}) {
                    SCOPED_TRACE(state + " entity " + entity.name + " window " + std::to_string(window) +
                                 " depth " + std::to_string(depth));
                    const DependencyGraph want = reference_walk(g(), id, depth, window, kNow);
                    const DependencyGraph got =
                        DependencyAnalyzer(g()).analyze_dependencies_unlocked(id, depth, window, kNow);
                    ASSERT_EQ(got.nodes.size(), want.nodes.size());
                    for (std::size_t i = 0; i < want.nodes.size(); ++i) {
                        ASSERT_EQ(got.nodes[i].entity_id, want.nodes[i].entity_id) << "node " << i;
                        ASSERT_TRUE(same_bits(got.nodes[i].weight, want.nodes[i].weight)) << "node " << i;
                        ASSERT_EQ(got.nodes[i].path, want.nodes[i].path) << "node " << i;
                    }
                    RootCauseAnalyzer ranker(g());
                    ASSERT_EQ(ranker.find_root_causes(id, got, true), ranker.find_root_causes(id, want, true));
                }
            }
        }
        ++states_checked;
    }

    int states_checked = 0;
};

TEST_F(HubWalkTest, MatchesThePlainWalkThroughEveryChangeOfTheGraph) {
    struct Step {
        const char* name;
        std::function<void()> change;
    };
    velmor::testing::TempDir dir;
    HubGraph::Rng r{5};
    const std::vector<Step> steps = {
        {"built", [&] { build(); }},
        {"grown", [&] {
             // Parallel edges from sources the hubs already know, and one brand new.
             std::unique_lock<GraphMutex> lock(g().mutex);
             for (int i = 0; i < 300; ++i) mixed_edge(r, sources[r.below(kSources)], hubs[r.below(kHubs)]);
             const std::uint64_t late = entity(900, "late", kT0);
             mixed_edge(r, late, hubs[1]);
         }},
        {"closed", [&] {
             std::unique_lock<GraphMutex> lock(g().mutex);
             std::vector<CausalEdge> open;
             for (const auto& [id, e] : g().edges)
                 if (e.is_open()) open.push_back(e);
             for (std::size_t i = 0; i < open.size(); i += 2) {
                 const CausalEdge& e = open[i];
                 g().close_edge_by_entities(e.src_id, e.dst_id, e.type, e.metadata, kNow - 700 * kSec);
             }
         }},
        {"pruned", [&] {
             std::unique_lock<GraphMutex> lock(g().mutex);
             g().max_finished_edges = 900;
             g().prune(kNow - 1500 * kSec);
         }},
        {"reloaded", [&] {
             ASSERT_TRUE(g().snapshot(dir.file("g.snap"), [] { return std::uint64_t{0}; },
                                      TemporalGraph::kNoSnapshotBudget));
             ASSERT_TRUE(g().load_snapshot(dir.file("g.snap")));
         }},
        {"rebuilt", [&] {
             std::unique_lock<GraphMutex> lock(g().mutex);
             for (int i = 0; i < 100; ++i) mixed_edge(r, upstream[r.below(kUpstream)], hubs[r.below(kHubs)]);
             g().rebuild_indices();
             for (int i = 0; i < 100; ++i) mixed_edge(r, sources[r.below(kSources)], hubs[r.below(kHubs)]);
         }},
        {"cleared", [&] {
             g().clear_all();
             hubs.clear(), sources.clear(), upstream.clear(), chain.clear(), pids.clear();
             build(1234567);
         }},
    };
    for (const Step& step : steps) {
        step.change();
        ASSERT_FALSE(HasFatalFailure()) << step.name;
        expect_walks_match(step.name);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(states_checked, static_cast<int>(steps.size()));
}

}  // namespace
}  // namespace velmor::reasoning
