// The pipe-link sampler's priority providers over a small graph and over the
// collector's backends.

#include "daemon/sampler_priority.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "collector/darwin_backend.h"
#include "collector/simulation_backend.h"
#include "graph/graph_fixture.h"
#include "util/thread_safe_queue.h"

namespace velmor::daemon {
namespace sampler_priority_test {

using velmor::testing::kT0;

class HotPidsTest : public ::testing::Test, public velmor::testing::GraphFixture {};

TEST_F(HotPidsTest, EveryOpenEdgeGivesItsLiveEnds) {
    const std::uint64_t shell = entity(100, "zsh");
    const std::uint64_t make = entity(101, "make");
    const std::uint64_t cc = entity(102, "cc");
    const std::uint64_t git = entity(103, "git");
    const std::uint64_t gone = entity(104, "gone");
    const std::uint64_t lone = entity(105, "lone");
    add(shell, make, EdgeType::FEEDS, 1, kT0);
    add(make, cc, EdgeType::CONTENDS, 2, kT0);
    add(cc, git, EdgeType::BLOCKS, 3, kT0);
    add(git, gone, EdgeType::FEEDS, 4, kT0);
    add(shell, lone, EdgeType::SPAWNS, 5, kT0);  // a spawn closes where it starts
    add(lone, make, EdgeType::BLOCKS, 6, kT0);
    g().close_edge_by_entities(lone, make, EdgeType::BLOCKS, 6, kT0 + 5);
    g().entities.at(gone).death_ts = kT0 + 1;

    std::vector<int> pids = hot_pids_of(g());
    // One entry per live end of each open edge, in the index's own order.
    EXPECT_EQ(pids.size(), 7u);
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<int>{100, 101, 101, 102, 102, 103, 103}));
}

TEST_F(HotPidsTest, AWriterOnTheGraphGivesNothingAtOnce) {
    add(entity(100), entity(101), EdgeType::FEEDS, 1, kT0);
    ASSERT_EQ(hot_pids_of(g()).size(), 2u);
    std::unique_lock<GraphMutex> writer(g().mutex);
    EXPECT_TRUE(hot_pids_of(g()).empty());
}

TEST(FocusedPidTest, OnlyTheLiveBackendKnowsAFocusedPid) {
    ThreadSafeQueue<VelmorEvent> queue;
    VelmorConfig config;
    DarwinBackend live(queue, config, nullptr);
    SimulationBackend simulation(queue);
    EXPECT_EQ(focused_pid_of(nullptr), 0);
    EXPECT_EQ(focused_pid_of(&live), 0);  // no focus sample yet
    live.last_focus_pid.store(4242);
    EXPECT_EQ(focused_pid_of(&live), 4242);
    EXPECT_EQ(focused_pid_of(&simulation), 0);
}

}  // namespace sampler_priority_test
}  // namespace velmor::daemon
