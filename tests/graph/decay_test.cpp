// The graph's decay thread, driven by a manual clock: a pass runs one interval
// after the previous one (or after a restore ends); tests wait (bounded) for the pass counter.
#include <gtest/gtest.h>

#include <chrono>
#include <shared_mutex>
#include <thread>

#include "graph_fixture.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::kT0;
using testing::ManualClock;

constexpr std::uint64_t kInterval = 60;
constexpr std::uint64_t kIntervalNs = kInterval * 1'000'000'000ULL;

struct DecayRig {
    explicit DecayRig(float factor) : graph(kInterval, factor, clock, 1ms) {
        a = graph.get_or_create_entity(1, "a", kT0).id;
        b = graph.get_or_create_entity(2, "b", kT0).id;
    }
    std::uint64_t add(float confidence, std::uint64_t key) {
        CausalEdge e = testing::make_edge(a, b, EdgeType::BLOCKS, key, kT0, confidence);
        graph.add_edge(e);
        return e.id;
    }
    // Moves the clock one interval on and waits for the pass it triggers.
    bool pass() {
        const std::uint64_t target = graph.decay_pass_count() + 1;
        clock.advance_ns(kIntervalNs);
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (graph.decay_pass_count() < target) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return graph.decay_pass_count() == target;
    }
    CausalEdge edge(std::uint64_t id) {
        std::shared_lock lk(graph.mutex);
        return graph.edges.at(id);
    }

    ManualClock clock{kT0};
    TemporalGraph graph;
    std::uint64_t a = 0, b = 0;
};

TEST(DecayTest, OpenEdgesDecayTowardsFloorClosedOnesNever) {
    DecayRig rig(0.01f);
    std::uint64_t full = rig.add(1.0f, 1);
    std::uint64_t low = rig.add(0.03f, 2);
    std::uint64_t closed = rig.add(1.0f, 3);
    rig.graph.close_edge_by_entities(rig.a, rig.b, EdgeType::BLOCKS, 3, kT0 + 1);
    rig.graph.restoring = false;

    ASSERT_TRUE(rig.pass());
    CausalEdge e = rig.edge(full);
    EXPECT_FLOAT_EQ(e.confidence, 0.99f);
    ASSERT_EQ(e.confidence_history.size(), 1u);
    EXPECT_EQ(e.confidence_history[0].reason, "time_decay");
    EXPECT_FLOAT_EQ(e.confidence_history[0].old_confidence, 1.0f);
    EXPECT_EQ(e.confidence_history[0].timestamp_ns, rig.clock.now_ns());
    EXPECT_EQ(e.confidence_updated_ns, rig.clock.now_ns());

    CausalEdge lifted = rig.edge(low);  // below the floor: raised to it, with an entry
    EXPECT_FLOAT_EQ(lifted.confidence, 0.05f);
    ASSERT_EQ(lifted.confidence_history.size(), 1u);
    EXPECT_FLOAT_EQ(lifted.confidence_history[0].old_confidence, 0.03f);

    ASSERT_TRUE(rig.pass());  // at the floor now: no further entry
    EXPECT_EQ(rig.edge(low).confidence_history.size(), 1u);
    EXPECT_FLOAT_EQ(rig.edge(full).confidence, 0.99f * 0.99f);
    EXPECT_TRUE(rig.edge(closed).confidence_history.empty());
    EXPECT_FLOAT_EQ(rig.edge(closed).confidence, 1.0f);
}

TEST(DecayTest, HistoryKeepsTheNewest32) {
    DecayRig rig(0.01f);
    std::uint64_t id = rig.add(1.0f, 1);
    rig.graph.restoring = false;
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(rig.pass()) << "pass " << i;
    CausalEdge e = rig.edge(id);
    ASSERT_EQ(e.confidence_history.size(), 32u);
    // Newest last, and the entries chain: each old value is the previous new one.
    EXPECT_FLOAT_EQ(e.confidence_history.back().new_confidence, e.confidence);
    for (std::size_t i = 1; i < e.confidence_history.size(); ++i) {
        EXPECT_FLOAT_EQ(e.confidence_history[i].old_confidence, e.confidence_history[i - 1].new_confidence);
        EXPECT_GT(e.confidence_history[i].timestamp_ns, e.confidence_history[i - 1].timestamp_ns);
    }
}

TEST(DecayTest, ZeroFactorWritesNothing) {
    DecayRig rig(0.0f);
    std::uint64_t id = rig.add(0.7f, 1);
    rig.graph.restoring = false;
    ASSERT_TRUE(rig.pass());
    ASSERT_TRUE(rig.pass());
    EXPECT_TRUE(rig.edge(id).confidence_history.empty());
    EXPECT_FLOAT_EQ(rig.edge(id).confidence, 0.7f);
}

TEST(DecayTest, NothingDecaysWhileRestoring) {
    DecayRig rig(0.5f);
    std::uint64_t id = rig.add(1.0f, 1);
    for (int i = 0; i < 3; ++i) {
        rig.clock.advance_ns(kIntervalNs);
        // Two more sightings of the restore: the second read the advanced clock.
        const std::uint64_t seen = rig.graph.restore_wait_count() + 2;
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (rig.graph.restore_wait_count() < seen && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(rig.graph.decay_pass_count(), 0u);
    EXPECT_FLOAT_EQ(rig.edge(id).confidence, 1.0f);

    // Intervals missed while restoring do not count: the first pass comes a full
    // interval after the restore ends.
    rig.graph.restoring = false;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rig.graph.decay_pass_count(), 0u);
    EXPECT_FLOAT_EQ(rig.edge(id).confidence, 1.0f);
    ASSERT_TRUE(rig.pass());
    EXPECT_FLOAT_EQ(rig.edge(id).confidence, 0.5f);
}

TEST(DecayTest, DestructionIsPromptWithLongSteps) {
    testing::ManualClock clock;
    auto started = std::chrono::steady_clock::now();
    { TemporalGraph g(60, 0.01f, clock, 10s); }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace velmor
