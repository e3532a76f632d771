// Retention pruning, the finished-edge cap, orphan removal and compression of
// the graph, and the pruner that sweeps it and hands removed edges to warm storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "graph/pruner.h"
#include "graph_fixture.h"
#include "storage/warm_storage.h"
#include "support/temp_dir.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::GraphFixture;
using testing::kT0;

// Timestamps here are nanoseconds, as `now_ns` gives them; `kHour` is 3.6e12.
constexpr std::uint64_t kSec = 1'000'000'000ULL;
constexpr std::uint64_t kHour = 3600 * kSec;

struct PruneRig : GraphFixture {
    std::uint64_t a = entity(1, "a");
    std::uint64_t b = entity(2, "b");
    // A closed edge from a to b that ended `ago` before the clock's now.
    std::uint64_t closed(std::uint64_t key, float confidence, std::uint64_t ago, unsigned touches = 0) {
        // Each closed edge lasts exactly one second and ends `ago` before now; with `ago` of 48h
        // it runs from now - 48h - 1s to now - 48h. Each touch raises the touch count the
        // retention score reads.
        std::uint64_t id = add(a, b, EdgeType::BLOCKS, key, clock.now_ns() - ago - kSec, confidence);
        g().close_edge_by_entities(a, b, EdgeType::BLOCKS, key, clock.now_ns() - ago);
        for (unsigned i = 0; i < touches; ++i) g().touch_edge(id);
        return id;
    }
    bool has(std::uint64_t id) { return g().edges.count(id) != 0; }
};

TEST(Prune, RetentionScoreDecidesAmongOldClosedEdges) {
    struct Case {
        const char* name;
        float confidence;
        std::uint64_t ago;
        unsigned touches;
        bool pruned;
    } cases[] = {
        {"confident edge never goes", 1.0f, 1000 * kHour, 0, false},
        {"weak untouched edge two days old goes", 0.05f, 48 * kHour, 0, true},
        {"same edge with ten touches stays", 0.05f, 48 * kHour, 10, false},
        {"weak recent edge before the cutoff stays", 0.05f, 2 * kHour, 0, false},
    };
    // Each case uses a fresh rig so one case's edge cannot affect another. The clock first moves
    // 2000h ahead, so an `ago` of up to 1000h stays after kT0 and cannot underflow. The cutoff is
    // one hour before now.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PruneRig r;
        r.clock.advance_ns(2000 * kHour);
        std::uint64_t id = r.closed(1, c.confidence, c.ago, c.touches);
        std::unique_lock lk(r.g().mutex);
        r.g().prune(r.clock.now_ns() - kHour);
        EXPECT_EQ(!r.has(id), c.pruned);
    }
    // A default edge is expected to score 0.4 + 0.3·e^-2, about 0.4406, for the arguments 0 and
    // 48h.
    EXPECT_NEAR(TemporalGraph::retention_score(CausalEdge{}, 0, 48 * kHour), 0.4f + 0.3f * std::exp(-2.0f), 1e-5);
}

TEST(Prune, BoundaryAndOpenEdgesStay) {
    PruneRig r;
    r.clock.advance_ns(100 * kHour);
    const std::uint64_t cutoff = r.clock.now_ns() - 48 * kHour;
    // With the cutoff at now - 48h, this edge's end equals the cutoff exactly, and prune must keep
    // it.
    std::uint64_t at_cutoff = r.closed(1, 0.05f, 48 * kHour);  // ends exactly at the cutoff
    std::uint64_t open = r.add(r.a, r.b, EdgeType::FEEDS, 2, kT0, 0.05f);
    std::unique_lock lk(r.g().mutex);
    r.g().prune(cutoff);
    EXPECT_TRUE(r.has(at_cutoff));
    EXPECT_TRUE(r.has(open));
    lk.unlock();
    r.g().compress_closed_edges(cutoff);
    // Its history stays empty rather than becoming one "compressed" entry, so compression also
    // leaves an edge that ends exactly at the cutoff alone.
    EXPECT_TRUE(r.g().edges.at(at_cutoff).confidence_history.empty());
}

TEST(Prune, RemovedEdgesLeaveEveryIndexAndDeadOrphansFollow) {
    PruneRig r;
    std::uint64_t c = r.entity(3, "c");
    std::uint64_t live_lonely = r.entity(4, "lonely");
    r.clock.advance_ns(100 * kHour);
    std::uint64_t weak = r.closed(7, 0.05f, 60 * kHour);
    std::uint64_t keep = r.add(c, r.b, EdgeType::FEEDS, 9, r.clock.now_ns());
    // The start time is saved before pruning so that `edges_by_start` can be checked for it
    // afterwards.
    std::uint64_t start = r.g().edges.at(weak).start_ts;
    {
        std::unique_lock lk(r.g().mutex);
        r.g().entities.at(r.a).death_ts = kT0 + 1;  // died long ago; its only edge is the weak one
        r.g().entities.at(live_lonely).death_ts = 0;
        std::vector<CausalEdge> removed;
        // `removed` collects each edge the sweep deletes, here only the weak one, which ended 60h
        // ago, past the 24h cutoff.
        r.g().prune(r.clock.now_ns() - 24 * kHour, &removed);
        ASSERT_EQ(removed.size(), 1u);
        EXPECT_EQ(removed[0].id, weak);
    }
    auto& g = r.g();
    EXPECT_FALSE(r.has(weak));
    EXPECT_TRUE(r.has(keep));
    EXPECT_EQ(g.edges_by_start.count(start), 0u);
    EXPECT_TRUE(std::find(g.in_edges[r.b].begin(), g.in_edges[r.b].end(), weak) == g.in_edges[r.b].end());
    EXPECT_EQ(g.entities.count(r.a), 0u);  // dead orphan removed in the same sweep
    EXPECT_EQ(g.out_edges.count(r.a), 0u);
    EXPECT_EQ(g.entities_by_pid.count(1), 0u);
    EXPECT_EQ(g.entity_by_name.count("a"), 0u);
    EXPECT_EQ(g.entities.count(live_lonely), 1u);  // live entities never go
    EXPECT_EQ(g.entities.count(r.b), 1u);
    // The degree figures' count of list entries stays the lists' own.
    std::size_t in_total = 0, out_total = 0;
    for (const auto& [id, list] : g.in_edges) in_total += list.size();
    for (const auto& [id, list] : g.out_edges) out_total += list.size();
    // Both list sums must equal `indexed_edge_ends`; a count left stale by the removal would
    // differ from them.
    EXPECT_EQ(g.indexed_edge_ends(), in_total);
    EXPECT_EQ(g.indexed_edge_ends(), out_total);
    EXPECT_EQ(g.edges.count_of(EdgeType::BLOCKS), 0u);
    EXPECT_EQ(g.edges.count_of(EdgeType::FEEDS), 1u);
    // The relation can start over: no index still points at the removed edge.
    std::uint64_t again = r.add(r.entity(1, "a", r.clock.now_ns()), r.b, EdgeType::BLOCKS, 7, r.clock.now_ns());
    EXPECT_EQ(g.edges.at(again).occurrence_count, 1u);
    EXPECT_EQ(g.find_by_pid(1)->id, g.edges.at(again).src_id);
}

// The dead and the newer entity share pid 1 and the name "a"; pruning the dead one must drop only
// its own entries and leave both lookups pointing at the newer one.
TEST(Prune, NameEntryOfANewerEntityIsKept) {
    PruneRig r;
    r.clock.advance_ns(100 * kHour);
    std::unique_lock lk(r.g().mutex);
    auto& g = r.g();
    g.entities.at(r.a).death_ts = kT0 + 1;
    std::uint64_t newer = g.get_or_create_entity(1, "a", kT0 + 10).id;  // same pid and name, alive
    ASSERT_NE(newer, r.a);
    ASSERT_EQ(g.entity_by_name.at("a"), newer);
    g.prune(r.clock.now_ns());
    EXPECT_EQ(g.entities.count(r.a), 0u);
    EXPECT_EQ(g.entity_by_name.at("a"), newer);
    EXPECT_EQ(g.find_by_name("a")->id, newer);
    EXPECT_EQ(g.find_by_pid(1)->id, newer);
    EXPECT_EQ(g.entities_by_pid.at(1), std::vector<std::uint64_t>{newer});
}

TEST(Prune, FinishedEdgesOverTheCapLeaveLowestScoreFirst) {
    PruneRig r;
    std::uint64_t c = r.entity(3, "c");
    r.clock.advance_ns(100 * kHour);
    // A cap of 2: low, mid, high and the dangling edge are finished (4), so the two lowest scores,
    // dangling (0.5) and low (0.6), are removed; recent ends after the cutoff and is not counted.
    r.g().max_finished_edges = 2;
    std::uint64_t low = r.closed(1, 0.6f, 50 * kHour);
    std::uint64_t mid = r.closed(2, 0.8f, 50 * kHour);
    std::uint64_t high = r.closed(3, 1.0f, 50 * kHour);
    std::uint64_t recent = r.closed(4, 0.5f, kSec);  // after the cutoff: not finished
    // An open edge whose source died before the cutoff counts as finished and,
    // scoring lowest, leaves as ending at that death.
    std::uint64_t dangling = r.add(c, r.b, EdgeType::FEEDS, 5, kT0, 0.5f);
    const std::uint64_t death = kT0 + 2 * kHour;
    std::vector<CausalEdge> removed;
    {
        std::unique_lock lk(r.g().mutex);
        r.g().entities.at(c).death_ts = death;
        r.g().prune(r.clock.now_ns() - kHour, &removed);
    }
    EXPECT_TRUE(r.has(mid));
    EXPECT_TRUE(r.has(high));
    EXPECT_TRUE(r.has(recent));
    EXPECT_FALSE(r.has(low));
    EXPECT_FALSE(r.has(dangling));
    ASSERT_EQ(removed.size(), 2u);
    auto it = std::find_if(removed.begin(), removed.end(), [&](const CausalEdge& e) { return e.id == dangling; });
    ASSERT_NE(it, removed.end());
    EXPECT_EQ(it->end_ts, death);
    EXPECT_EQ(r.g().entities.count(c), 0u);  // its dead source went with it
    EXPECT_EQ(r.g().open_edge_start.count(dangling), 0u);
    // The dangling edge was the only open one, so removing it must empty both open-edge indexes.
    EXPECT_EQ(r.g().open_edge_by_key.size(), 0u);
}

TEST(Compress, HistoryBecomesOneSummaryEntry) {
    PruneRig r;
    r.clock.advance_ns(10 * kHour);
    std::uint64_t with_history = r.closed(1, 0.9f, 5 * kHour);
    std::uint64_t without = r.closed(2, 0.7f, 5 * kHour);
    std::uint64_t open = r.add(r.a, r.b, EdgeType::FEEDS, 3, kT0);
    {
        std::unique_lock lk(r.g().mutex);
        auto& h = r.g().edges.at(with_history).confidence_history;
        h = {{1, 1.0f, 0.5f, "x"}, {2, 0.5f, 1.0f, "y"}};
        r.g().edges.at(open).confidence_history = {{1, 1.0f, 0.5f, "x"}};
    }
    const std::uint64_t cutoff = r.clock.now_ns() - kHour;
    r.g().compress_closed_edges(cutoff);
    auto& g = r.g();
    EXPECT_EQ(g.edges.at(with_history).confidence_history,
              (std::vector<ConfidenceChange>{{0, 0.0f, 0.75f, "compressed"}}));
    EXPECT_TRUE(g.edges.at(with_history).occurrences.empty());
    EXPECT_EQ(g.edges.at(with_history).confidence, 0.9f);
    EXPECT_EQ(g.edges.at(without).confidence_history, (std::vector<ConfidenceChange>{{0, 0.0f, 0.7f, "compressed"}}));
    EXPECT_EQ(g.edges.at(open).confidence_history.size(), 1u);
    EXPECT_EQ(g.edges.at(open).confidence_history[0].reason, "x");
    // A second pass keeps the first summary even after the confidence moved.
    g.edges.at(without).confidence = 0.1f;
    // The second pass leaves the existing summary as it was, at 0.7, instead of taking the new
    // confidence of 0.1.
    g.compress_closed_edges(cutoff);
    EXPECT_EQ(g.edges.at(without).confidence_history, (std::vector<ConfidenceChange>{{0, 0.0f, 0.7f, "compressed"}}));
}

struct PrunerRig : PruneRig {
    testing::TempDir dir;
    storage::WarmStorage warm{dir.file("warm"), clock};
};

TEST(Pruner, SweepHandsExactlyTheRemovedEdgesToWarmStorageOnce) {
    PrunerRig r;
    r.clock.advance_ns(100 * kHour);
    std::uint64_t weak = r.closed(1, 0.05f, 60 * kHour);
    std::uint64_t strong = r.closed(2, 1.0f, 60 * kHour);
    // The values 24*3600 and 60 appear in the log as the TTL and the interval in seconds.
    Pruner p(r.g(), 24 * 3600, 60, r.clock, 1ms);
    p.warm = &r.warm;
    EXPECT_TRUE(p.sweep());
    // The second sweep must not hand the weak edge over again: warm storage holds it once.
    EXPECT_TRUE(p.sweep());
    auto stored = r.warm.read_edges(0, UINT64_MAX);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, weak);
    EXPECT_EQ(r.warm.get_edge_count(), 1u);
    EXPECT_TRUE(r.has(strong));
}

TEST(Pruner, BusyGraphSkipsTheSweepAndHugeTtlPrunesNothing) {
    PrunerRig r;
    r.clock.advance_ns(100 * kHour);
    std::uint64_t weak = r.closed(1, 0.05f, 60 * kHour);
    Pruner p(r.g(), 24 * 3600, 60, r.clock, 1ms);
    p.warm = &r.warm;
    {
        std::shared_lock reader(r.g().mutex);
        // While the test holds a shared lock, the sweep returns false at once without pruning,
        // rather than waiting.
        EXPECT_FALSE(p.sweep());
    }
    EXPECT_TRUE(r.has(weak));
    EXPECT_EQ(r.warm.get_edge_count(), 0u);
    p.set_ttl_seconds(UINT64_MAX);  // would wrap to a small age limit without saturation
    EXPECT_EQ(p.ttl_ns.load(), UINT64_MAX);
    // With a TTL of UINT64_MAX no edge is old enough, so the weak edge survives this sweep.
    EXPECT_TRUE(p.sweep());
    EXPECT_TRUE(r.has(weak));
}

TEST(Pruner, ThreadSweepsOnItsIntervalCompressesAndLogs) {
    PrunerRig r;
    r.clock.advance_ns(100 * kHour);
    std::uint64_t kept = r.closed(1, 1.0f, 60 * kHour);
    Pruner p(r.g(), 24 * 3600, 60, r.clock, 1ms);
    // The first sweep still compresses even with a one-hour compression interval, as the check at
    // the end shows.
    p.compress_interval_seconds = 3600;
    ::testing::internal::CaptureStdout();
    p.start();
    // A second `start` must not add a second thread; the single sweep counted below depends on
    // that.
    p.start();
    // Moving the manual clock one 60s interval ahead triggers the sweep; the loop waits up to 5s
    // of real time for it.
    r.clock.advance_ns(60 * kSec);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (p.sweep_count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    p.stop();
    std::string logs = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.sweep_count(), 1u);
    EXPECT_NE(logs.find("[Pruner] Starting background thread (interval=60s, ttl=86400s)..."), std::string::npos) << logs;
    EXPECT_NE(logs.find("[Pruner] Sweeping graph for edges older than TTL..."), std::string::npos);
    EXPECT_NE(logs.find("[Pruner] Background thread stopped."), std::string::npos);
    ASSERT_EQ(r.g().edges.at(kept).confidence_history.size(), 1u);
    EXPECT_EQ(r.g().edges.at(kept).confidence_history[0].reason, "compressed");
}

}  // namespace
}  // namespace velmor
