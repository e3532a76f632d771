// The backward dependency walk, the root-cause ranking and the influence tracker.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "event_bus/event_bus.h"
#include "graph/graph_fixture.h"
#include "reasoning/dependency_analyzer.h"
#include "reasoning/influence_tracker.h"
#include "reasoning/reasoning_events.h"
#include "reasoning/root_cause_analyzer.h"

namespace velmor::reasoning {
namespace {

using velmor::testing::kT0;
// Nanoseconds per second, since timestamps and the walk's "now" are in nanoseconds.
constexpr std::uint64_t kSec = 1'000'000'000ULL;

class DependencyAnalysisTest : public ::testing::Test, public velmor::testing::GraphFixture {
protected:
    // Walks at most 5 entities deep. By default it uses window 0 and a "now" 1000 seconds after
    // kT0.
    DependencyGraph walk(std::uint64_t id, std::uint64_t window = 0, std::uint64_t now = kT0 + 1000 * kSec) {
        return DependencyAnalyzer(g()).analyze_dependencies_unlocked(id, 5, window, now);
    }
    std::vector<std::uint64_t> rank(std::uint64_t id, const DependencyGraph& deps) {
        return RootCauseAnalyzer(g()).find_root_causes(id, deps);
    }
    CausalEdge& edge(std::uint64_t id) { return g().edges.at(id); }
};

// Six entities form a FEEDS chain e1 to e6, each edge with confidence 0.5. Walking back from e6,
// each step halves the weight, and the target itself is included at weight 1.
TEST_F(DependencyAnalysisTest, ChainStopsFiveEntitiesDeep) {
    std::vector<std::uint64_t> e;
    for (std::uint32_t i = 1; i <= 6; ++i) e.push_back(entity(i, "e" + std::to_string(i)));
    for (std::size_t i = 0; i + 1 < e.size(); ++i) add(e[i], e[i + 1], EdgeType::FEEDS, 7, kT0, 0.5f);

    DependencyGraph deps = walk(e[5]);
    ASSERT_EQ(deps.nodes.size(), 5u);  // e1 lies beyond four steps
    const float weights[] = {1.0f, 0.5f, 0.25f, 0.125f, 0.0625f};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(deps.nodes[i].entity_id, e[5 - i]);
        EXPECT_FLOAT_EQ(deps.nodes[i].weight, weights[i]);
        ASSERT_EQ(deps.nodes[i].path.size(), i + 1);
        EXPECT_EQ(deps.nodes[i].path.front(), e[5]);
        EXPECT_EQ(deps.nodes[i].path.back(), e[5 - i]);
    }
    EXPECT_TRUE(deps.influence_scores.empty());
    // Node weights plus the direct bonus of e5 (0.5 × 0.5): e5 first.
    std::vector<std::uint64_t> roots = rank(e[5], deps);
    ASSERT_EQ(roots.size(), 4u);
    EXPECT_EQ(roots[0], e[4]);
    EXPECT_EQ(roots[3], e[1]);
}

TEST_F(DependencyAnalysisTest, ParallelEdgesGiveOneNodeButEachAddsItsBonus) {
    std::uint64_t t = entity(1, "t"), a = entity(2, "a"), b = entity(3, "b");
    add(a, t, EdgeType::FEEDS, 1, kT0, 0.4f);
    add(a, t, EdgeType::BLOCKS, 2, kT0, 0.8f);
    add(b, t, EdgeType::FEEDS, 3, kT0, 0.9f);
    DependencyGraph deps = walk(t);
    ASSERT_EQ(deps.nodes.size(), 3u);
    EXPECT_EQ(deps.nodes[1].entity_id, a);
    // The node keeps the first edge's weight rather than the largest. Every parallel edge still
    // adds its own direct bonus.
    EXPECT_FLOAT_EQ(deps.nodes[1].weight, 0.4f);  // the first edge in index order
    // a: 0.4 + 0.5 × (0.4 + 0.8) = 1.0; b: 0.9 + 0.45 = 1.35.
    EXPECT_EQ(rank(t, deps), (std::vector<std::uint64_t>{b, a}));
}

TEST_F(DependencyAnalysisTest, WindowKeepsOpenEdgesAndRecentCloses) {
    const std::uint64_t now = kT0 + 1000 * kSec;
    std::uint64_t t = entity(1, "t"), old_open = entity(2), closed_61 = entity(3), closed_59 = entity(4);
    add(old_open, t, EdgeType::BLOCKS, 1, kT0 - 5000 * kSec);
    edge(add(closed_61, t, EdgeType::BLOCKS, 2, kT0)).end_ts = now - 61 * kSec;
    edge(add(closed_59, t, EdgeType::BLOCKS, 3, kT0)).end_ts = now - 59 * kSec;
    // Every edge is set to grade L0 so that only the window, and not the spawn rule tested below,
    // decides what is walked.
    for (auto& [id, e] : g().edges) e.evidence_grade = EvidenceGrade::L0;

    auto ids = [](const DependencyGraph& d) {
        std::vector<std::uint64_t> out;
        for (auto& n : d.nodes) out.push_back(n.entity_id);
        return out;
    };
    // The open edge is kept however old it is. An edge closed 59 seconds ago falls inside a
    // 60-second window, and one closed 61 seconds ago does not.
    EXPECT_EQ(ids(walk(t, 60, now)), (std::vector<std::uint64_t>{t, old_open, closed_59}));
    // A window reaching before the epoch, or past 64 bits of nanoseconds, keeps everything.
    EXPECT_EQ(walk(t, now / kSec + 10, now).nodes.size(), 4u);
    EXPECT_EQ(walk(t, std::numeric_limits<std::uint64_t>::max(), now).nodes.size(), 4u);
    EXPECT_EQ(window_lower_bound(now, 60), now - 60 * kSec);
    // When window × kSec would exceed 64 bits, the lower bound is also 0.
    EXPECT_EQ(window_lower_bound(now, std::numeric_limits<std::uint64_t>::max() / kSec + 1), 0u);

    // The window limits the walk only: the closed parent still gets its direct bonus.
    std::vector<std::uint64_t> roots = rank(t, walk(t, 60, now));
    // The three roots include closed_61, which is reached only through its direct bonus.
    EXPECT_EQ(roots.size(), 3u);
}

TEST_F(DependencyAnalysisTest, ObservedSpawnsAreNeitherWalkedNorCounted) {
    struct Case {
        const char* name;
        EvidenceGrade grade;
        bool closed;
        bool walked;
        bool bonus;
    };
    // A closed L3 edge is neither walked nor given a bonus, a closed L0 edge gets both, and an
    // open L2 edge is walked but gets no bonus.
    const Case cases[] = {
        {"closed grade 3, key 0", EvidenceGrade::L3, true, false, false},
        {"closed grade 0, key 0", EvidenceGrade::L0, true, true, true},
        {"open grade 2, key 0", EvidenceGrade::L2, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh graph so that edges do not accumulate across cases.
        graph = std::make_unique<TemporalGraph>(3600, 0.0f, clock, std::chrono::milliseconds(1));
        std::uint64_t t = entity(1, "t"), p = entity(2, "p");
        CausalEdge& e = edge(add(p, t, EdgeType::BLOCKS, 0, kT0, 0.6f));
        e.evidence_grade = c.grade;
        if (c.closed) e.end_ts = kT0 + 1;
        DependencyGraph deps = walk(t);
        EXPECT_EQ(deps.nodes.size(), c.walked ? 2u : 1u);
        std::vector<std::uint64_t> roots = rank(t, deps);
        EXPECT_EQ(roots.size(), (c.walked || c.bonus) ? 1u : 0u);
        if (c.walked && !c.bonus) {
            // Score is the node weight alone: a zero-confidence edge leaves nothing.
            e.confidence = 0.0f;
            EXPECT_TRUE(rank(t, walk(t)).empty());
        }
    }
}

// The table is built by hand. Nodes 100 to 106 weigh 0.1 to 0.7, while the zero-weight node, the
// negative influence and the target are all excluded. The five highest scores are kept, in
// descending order.
TEST_F(DependencyAnalysisTest, AtMostFivePositiveRootCauses) {
    std::uint64_t t = entity(1, "t");
    DependencyGraph deps;
    deps.nodes.push_back({t, 1.0f, {t}});
    for (std::uint64_t i = 0; i < 7; ++i) deps.nodes.push_back({100 + i, 0.1f * static_cast<float>(i + 1), {t}});
    deps.nodes.push_back({200, 0.0f, {t}});
    deps.influence_scores[300] = -1.0f;
    deps.influence_scores[t] = 5.0f;  // the target never ranks
    EXPECT_EQ(rank(t, deps), (std::vector<std::uint64_t>{106, 105, 104, 103, 102}));
}

TEST(InfluenceTrackerTest, ChangesAndTheirEvents) {
    event_bus::EventBus bus;
    std::vector<float> seen;
    auto sub = bus.subscribe<InfluenceChangeEvent>(
        [&](const InfluenceChangeEvent& e) { seen.push_back(e.new_influence); }, "test");
    InfluenceTracker tracker(bus);
    // A change from 0.5 to 0.7 is published, but one from 0.5 to 0.55 is not.
    tracker.publish_if_significant_change(1, 0.5f, 0.7f);
    tracker.publish_if_significant_change(1, 0.5f, 0.55f);
    EXPECT_EQ(seen, (std::vector<float>{0.7f}));

    tracker.on_edge_added(9, 1, 0.4f);
    EXPECT_FLOAT_EQ(tracker.get_influence_score(9), 0.4f);
    tracker.on_edge_removed(9, 1);
    // Removing the edge leaves entity 9 listed at 0, while reading the unknown 10 adds no entry.
    // Adding and removing the edge each published one event.
    EXPECT_FLOAT_EQ(tracker.get_influence_score(9), 0.0f);
    EXPECT_EQ(tracker.get_influence_score(10), 0.0f);
    EXPECT_EQ(tracker.get_influence_scores().size(), 1u);
    EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace velmor::reasoning
