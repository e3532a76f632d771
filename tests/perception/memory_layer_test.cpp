// The memory layer over a real temporal graph: episode order, texts and
// provenance, the five-second cache and what drops it, one knowledge episode
// per item under a cap, and the period narrative's units at their bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "graph/temporal_graph.h"
#include "perception/memory_layer.h"
#include "support/manual_clock.h"

namespace velmor::memory {
namespace {

using velmor::testing::ManualClock;

// Gives every test a graph and a layer over it that read one manual clock, so cache expiry and
// period bounds move only when a test advances the clock.
class MemoryLayerFixture : public ::testing::Test {
protected:
    // The layer answers from the graph passed to set_graph; a layer left without one answers every
    // query empty, as the no-graph test shows.
    MemoryLayerFixture() : graph(3600, 0.0f, clock, std::chrono::milliseconds(1)), layer(clock) {
        layer.set_graph(&graph);
    }

    // Adds one edge and returns edge.id as it stands after add_edge; the large-graph test matches
    // these numbers against the digits after "edge_" in episode ids. An end of 0 is the default
    // and shows up as a zero duration.
    std::uint64_t add_edge(std::uint64_t src, std::uint64_t dst, std::uint64_t start, std::uint64_t end = 0,
                           std::uint8_t type = 0, float confidence = 0.5f) {
        CausalEdge edge;
        edge.type = static_cast<EdgeType>(type);
        edge.src_id = src;
        edge.dst_id = dst;
        edge.start_ts = start;
        edge.end_ts = end;
        edge.metadata = next_key++;  // distinct resource keys: no folding of recurring edges
        edge.confidence = confidence;
        // Writes in these tests hold the graph's mutex; the guard releases it when this function
        // returns.
        std::lock_guard lock(graph.get_mutex());
        graph.add_edge(edge);
        return edge.id;
    }

    // Reduces a list to its ids so a whole ordering can be checked in one assertion.
    static std::vector<std::string> ids(const std::vector<MemoryEpisode>& list) {
        std::vector<std::string> out;
        for (const auto& ep : list) out.push_back(ep.id);
        return out;
    }

    // Declared before graph and layer, so it is constructed first and already exists when both
    // constructors receive it.
    ManualClock clock;
    TemporalGraph graph;
    MemoryLayer layer;
    std::uint64_t next_key = 1;
};

TEST_F(MemoryLayerFixture, EdgesBecomeEpisodesNewestFirstWithTheirProvenance) {
    add_edge(11, 12, 100);
    // Edge 2 starts at 200 and ends at 260, so its duration is 260 - 200 = 60; type 1 is named
    // FEEDS in the description, and the 0.75 confidence passes into the provenance.
    add_edge(13, 14, 200, 260, 1, 0.75f);
    const auto list = layer.get_recent_episodes(10);
    ASSERT_EQ(ids(list), (std::vector<std::string>{"edge_2", "edge_1"}));
    EXPECT_EQ(list[0].duration_ns, 60u);
    // An end of 0 gives a duration of 0, not a wrapped difference.
    EXPECT_EQ(list[1].duration_ns, 0u);
    EXPECT_EQ(list[0].entity_ids, (std::vector<std::uint64_t>{13, 14}));
    EXPECT_EQ(list[0].description, "Edge #2 (FEEDS) src=13 dst=14");
    EXPECT_FLOAT_EQ(list[0].confidence, 0.75f);
    EXPECT_EQ(list[0].provenance.source, intelligence::ProvenanceSource::MEMORY_ENGINE);
    EXPECT_EQ(list[0].provenance.source_id, "temporal_graph");
    EXPECT_EQ(list[0].provenance.timestamp_ns, 200u);
    EXPECT_EQ(list[0].provenance.description, "Edge from TemporalGraph");
    // 0.75 is exact as a float, so the widened double compares equal.
    EXPECT_DOUBLE_EQ(list[0].provenance.confidence, 0.75);
    EXPECT_EQ(layer.get_episode_count(), 2u);
    EXPECT_TRUE(layer.get_recent_episodes(0).empty());
    EXPECT_EQ(layer.get_recent_episodes(1).size(), 1u);
    EXPECT_FALSE(layer.get_episode("edge_99").has_value());
    EXPECT_EQ(layer.get_episode("edge_1")->start_ns, 100u);
    // Five counted queries: three get_recent_episodes calls and two get_episode calls;
    // get_episode_count adds nothing to the total.
    EXPECT_EQ(layer.get_total_queries(), 5u);
}

TEST_F(MemoryLayerFixture, DescriptionNamesTheEdgeTypeOrNone) {
    const struct {
        std::uint8_t type;
        const char* label;
    } cases[] = {{0, "BLOCKS"}, {1, "FEEDS"}, {2, "SPAWNS"}, {3, "CONTENDS"}, {9, "NONE"}};
    for (const auto& c : cases) {
        // A new layer per case, so no list cached in an earlier case can outlive the graph being
        // cleared.
        MemoryLayer fresh(clock);
        fresh.set_graph(&graph);
        graph.clear_all();
        {
            std::lock_guard lock(graph.get_mutex());
            // Set after clear_all and under the lock, so the one edge added next takes id 7 and
            // the description reads #7.
            graph.next_edge_id = 7;
        }
        add_edge(11, 12, 100, 0, c.type);
        EXPECT_EQ(fresh.get_recent_episodes(1).at(0).description,
                  std::string("Edge #7 (") + c.label + ") src=11 dst=12");
    }
}

TEST_F(MemoryLayerFixture, UnfilteredListIsCachedForUnderFiveSecondsAndDroppedByAStore) {
    add_edge(1, 2, 100);
    EXPECT_EQ(layer.get_recent_episodes(10).size(), 1u);
    add_edge(1, 2, 300);
    // An age equal to kCacheLifetimeNs still counts as fresh, so edge 2, added after the first
    // read, stays unseen.
    clock.advance_ns(MemoryLayer::kCacheLifetimeNs);
    EXPECT_EQ(layer.get_recent_episodes(10).size(), 1u) << "still within the five seconds";
    // One nanosecond more and the cached list is rebuilt, picking up edge 2.
    clock.advance_ns(1);
    EXPECT_EQ(layer.get_recent_episodes(10).size(), 2u) << "five seconds passed";

    add_edge(1, 2, 400);
    // Edge 3 arrives while a fresh list is cached, so it is not seen yet.
    EXPECT_EQ(layer.get_recent_episodes(10).size(), 2u);
    // Storing a knowledge episode drops the cache: the next read holds edge 3 at 400, edge 2 at
    // 300, ks_5 at 250 and edge 1 at 100.
    layer.store_episode_from_knowledge(5, "title", "content", 0.9f, 250);
    EXPECT_EQ(ids(layer.get_recent_episodes(10)), (std::vector<std::string>{"edge_3", "edge_2", "ks_5", "edge_1"}));

    // A time-range query sees the graph as it is, keeps knowledge episodes
    // whatever their time, and leaves the cache alone.
    add_edge(1, 2, 500);
    EpisodeFilter range;
    range.start_ns = 350;
    range.end_ns = 450;
    // Edge 3 at 400 lies inside 350 to 450, edge 4 at 500 and edge 2 at 300 do not, and ks_5 at
    // 250 is kept anyway.
    EXPECT_EQ(ids(layer.query_episodes(range)), (std::vector<std::string>{"edge_3", "ks_5"}));
    // Still four, without edge 4: the range query built its answer apart from the cached list.
    EXPECT_EQ(layer.get_recent_episodes(10).size(), 4u);
    // The count reads that same cached list, four, although the graph now holds four edges besides
    // the knowledge episode.
    EXPECT_EQ(layer.get_episode_count(), 4u);
}

// The newest few are selected without sorting the whole list; every cut, at
// every size and however many start times tie, must be the full sort's prefix,
// field for field. The reference orders edges newest first, ties by edge id,
// a knowledge episode before an edge only when strictly newer.
TEST_F(MemoryLayerFixture, NewestCutsMatchTheFullSortOverRandomGraphs) {
    // Each row fixes a graph: how many edges, how many start times they share, how many knowledge
    // episodes, and the seed; the first row has knowledge episodes alone, the second a single
    // edge.
    const struct {
        std::size_t edges;
        std::uint64_t distinct_starts;  // few: many ties
        std::size_t knowledge;
        unsigned seed;
    } graphs[] = {
        {0, 1, 3, 1}, {1, 1, 0, 2}, {40, 5, 4, 3}, {300, 1000, 0, 4}, {300, 3, 30, 5}, {2000, 200, 50, 6},
    };
    // Ties every field a caller can read, provenance included, so a cut that differs anywhere, not
    // only in order, fails.
    auto key = [](const MemoryEpisode& e) {
        return std::tie(e.id, e.start_ns, e.duration_ns, e.description, e.entity_ids, e.detail, e.confidence,
                        e.provenance.source, e.provenance.source_id, e.provenance.timestamp_ns,
                        e.provenance.description, e.provenance.confidence);
    };
    for (const auto& g : graphs) {
        SCOPED_TRACE("edges " + std::to_string(g.edges) + " seed " + std::to_string(g.seed));
        graph.clear_all();
        // Seeded, so each row builds the same graph on each run.
        std::mt19937_64 rng(g.seed);
        struct Ref {
            std::uint64_t start;
            int kind;  // 0 edge, 1 knowledge
            std::uint64_t order;
            MemoryEpisode ep;
        };
        std::vector<Ref> reference;
        MemoryLayer fresh(clock);
        fresh.set_graph(&graph);
        for (std::size_t i = 0; i < g.edges; ++i) {
            // Starts fall in 1 to distinct_starts; with one distinct start every edge ties at 1.
            const std::uint64_t start = 1 + rng() % g.distinct_starts;
            // About a third of the edges stay open with end 0; the rest end 0 to 49 past their
            // start.
            const std::uint64_t end = rng() % 3 == 0 ? 0 : start + rng() % 50;
            add_edge(1 + rng() % 20, 1 + rng() % 20, start, end, static_cast<std::uint8_t>(rng() % 6),
                     static_cast<float>(rng() % 100) / 100.0f);
        }
        for (std::size_t i = 0; i < g.knowledge; ++i) {
            const std::uint64_t start = 1 + rng() % g.distinct_starts;
            // Item ids 0 to knowledge - 1, each stored once, at starts that may tie with edges.
            fresh.store_episode_from_knowledge(i, "t", "k" + std::to_string(i), 0.5f, start);
        }
        // The full, unfiltered list as the read model promises it.
        const auto full = fresh.query_episodes({});
        ASSERT_EQ(full.size(), g.edges + g.knowledge);
        for (std::size_t i = 0; i < full.size(); ++i) {
            // Knowledge ids begin with "ks_" (three characters), edge ids with "edge_" (five),
            // which the substring below strips to reach the number.
            const bool knowledge = full[i].id.rfind("ks_", 0) == 0;
            const std::uint64_t order = std::stoull(full[i].id.substr(knowledge ? 3 : 5));
            reference.push_back({full[i].start_ns, knowledge ? 1 : 0, order, full[i]});
        }
        // Swapping a and b for start sorts newest first; at equal start kind 0 puts an edge before
        // a knowledge episode, then the lower number wins. Example: an edge and a knowledge
        // episode both at 5 list the edge first, while a knowledge episode at 6 would lead both.
        std::sort(reference.begin(), reference.end(), [](const Ref& a, const Ref& b) {
            return std::tie(b.start, a.kind, a.order) < std::tie(a.start, b.kind, b.order);
        });
        for (std::size_t i = 0; i < full.size(); ++i) {
            ASSERT_EQ(full[i].id, reference[i].ep.id) << "at " << i;
        }

        const std::size_t n = full.size();
        // Cuts at zero, small sizes, around a quarter, one short of the list, the whole list and
        // past it; n - 1 is guarded so an empty graph doesn't wrap to the largest size_t.
        for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{20}, n / 4,
                                        n / 4 + 1, n > 0 ? n - 1 : 0, n, n + 5}) {
            // A fresh layer each time: the cut comes from selection, then a
            // wider cut from the same snapshot, then cuts after the whole list
            // was formatted for a lookup.
            MemoryLayer layer_for_cut(clock);
            layer_for_cut.set_graph(&graph);
            // Gives the new layer the same knowledge episodes, reading their start times back from
            // fresh's stored list by index.
            for (std::size_t i = 0; i < g.knowledge; ++i) {
                layer_for_cut.store_episode_from_knowledge(i, "t", "k" + std::to_string(i), 0.5f,
                                                           fresh.get_stored_episodes()[i].start_ns);
            }
            // The clock does not move, so the wider second cut (limit * 2 + 1, which is 1 when
            // limit is 0) must come from the snapshot the first one took.
            for (const std::size_t cut : {limit, limit * 2 + 1}) {
                const auto got = layer_for_cut.get_recent_episodes(cut);
                // A cut past the end returns the whole list, n entries, not the requested size.
                ASSERT_EQ(got.size(), std::min(cut, n)) << "limit " << cut;
                for (std::size_t i = 0; i < got.size(); ++i) {
                    EXPECT_TRUE(key(got[i]) == key(full[i])) << "limit " << cut << " at " << i << ": " << got[i].id;
                }
            }
            if (n > 0) {
                // Looking up the oldest episode needs the whole list formatted; the cut after it
                // must still match.
                EXPECT_TRUE(layer_for_cut.get_episode(full.back().id).has_value());
            }
            const auto after_lookup = layer_for_cut.get_recent_episodes(limit);
            ASSERT_EQ(after_lookup.size(), std::min(limit, n));
            for (std::size_t i = 0; i < after_lookup.size(); ++i) EXPECT_TRUE(key(after_lookup[i]) == key(full[i]));
            EXPECT_EQ(layer_for_cut.get_episode_count(), n);
        }
    }
}

// Graphs large enough to be walked in interleaved segments, and one just too
// small for it: every edge is copied exactly once, unfiltered and filtered, and
// the newest cut (ties by edge id) is the one a full sort gives.
TEST_F(MemoryLayerFixture, LargeGraphsCopyEveryEdgeExactlyOnce) {
    for (const std::size_t edges : {std::size_t{8191}, std::size_t{8192}, std::size_t{30011}}) {
        SCOPED_TRACE("edges " + std::to_string(edges));
        graph.clear_all();
        // Expires the list the fixture's layer cached in the previous round, so each size is read
        // from its own graph.
        clock.advance_ns(MemoryLayer::kCacheLifetimeNs + 1);
        std::vector<std::uint64_t> added;
        added.reserve(edges);
        for (std::size_t i = 0; i < edges; ++i) {
            // 7919 and 4001 share no factor, so i * 7919 % 4001 runs through every residue once
            // per 4001 edges: starts span 1 to 4001, and with at least 8191 edges each start is
            // shared, making ties that only the edge id orders.
            added.push_back(add_edge(1 + i % 97, 1 + i % 89, 1 + (i * 7919) % 4001));
        }

        // Strips "edge_" and sorts, so the comparison ignores order and exposes any edge lost or
        // copied twice.
        auto edge_ids = [](const std::vector<MemoryEpisode>& list) {
            std::vector<std::uint64_t> out;
            for (const auto& ep : list) out.push_back(std::stoull(ep.id.substr(5)));
            std::sort(out.begin(), out.end());
            return out;
        };
        std::vector<std::uint64_t> expected = added;
        std::sort(expected.begin(), expected.end());
        const auto full = layer.query_episodes({});
        ASSERT_EQ(edge_ids(full), expected);
        EXPECT_EQ(layer.get_episode_count(), edges);

        std::vector<MemoryEpisode> by_order = full;
        // Newest first, equal starts by ascending edge id: the order the unfiltered list must
        // already have.
        std::sort(by_order.begin(), by_order.end(), [](const MemoryEpisode& a, const MemoryEpisode& b) {
            const auto id = [](const MemoryEpisode& e) { return std::stoull(e.id.substr(5)); };
            return a.start_ns != b.start_ns ? a.start_ns > b.start_ns : id(a) < id(b);
        });
        EXPECT_EQ(ids(full), ids(by_order));
        // Expires the list the unfiltered query may have cached, so this cut of 20 is selected
        // afresh rather than sliced from it.
        clock.advance_ns(MemoryLayer::kCacheLifetimeNs + 1);
        const auto newest = layer.get_recent_episodes(20);
        EXPECT_EQ(ids(newest), ids(std::vector<MemoryEpisode>(by_order.begin(), by_order.begin() + 20)));

        // Entity 5 is a source on every 97th edge and a target on every 89th.
        std::vector<std::uint64_t> touching;
        for (std::size_t i = 0; i < edges; ++i) {
            // Edge i has source 1 + i % 97 and target 1 + i % 89, so it touches entity 5 when
            // either remainder is 4; for i = 4 both are, and that edge must still appear once.
            if (1 + i % 97 == 5 || 1 + i % 89 == 5) touching.push_back(added[i]);
        }
        std::sort(touching.begin(), touching.end());
        EpisodeFilter filter;
        filter.entity_ids = {5};
        EXPECT_EQ(edge_ids(layer.query_episodes(filter)), touching);
    }
}

// A cut taken from a snapshot pins the cache as the whole list would: a
// lookup within the five seconds sees the graph as it was at the cut, and an
// expired list that is rebuilt reuses nothing a caller can still see.
TEST_F(MemoryLayerFixture, LookupsAfterACutReadTheSameSnapshot) {
    add_edge(1, 2, 100);
    add_edge(1, 2, 200);
    // A cut of one takes a snapshot of edges 1 and 2 and caches it.
    EXPECT_EQ(ids(layer.get_recent_episodes(1)), (std::vector<std::string>{"edge_2"}));
    add_edge(1, 2, 300);
    EXPECT_FALSE(layer.get_episode("edge_3").has_value()) << "the cached snapshot predates edge 3";
    // The unfiltered list and the summary below read that snapshot too, giving two episodes where
    // the graph holds three.
    EXPECT_EQ(ids(layer.query_episodes({})), (std::vector<std::string>{"edge_2", "edge_1"}));
    const MemorySummary cached = layer.summarize_period(0, 0);
    EXPECT_EQ(cached.episode_count, 2u);

    clock.advance_ns(MemoryLayer::kCacheLifetimeNs + 1);
    // Past the lifetime the list is rebuilt with all three edges, and the caller keeps it in
    // before.
    const auto before = layer.query_episodes({});
    clock.advance_ns(MemoryLayer::kCacheLifetimeNs + 1);
    // Edge 4 starts at 50, older than the rest, so after the next rebuild it lists last.
    add_edge(1, 2, 50);
    EXPECT_EQ(ids(layer.get_recent_episodes(10)), (std::vector<std::string>{"edge_3", "edge_2", "edge_1", "edge_4"}));
    // The rebuild leaves the list the caller already holds as it was: still three ids.
    EXPECT_EQ(ids(before), (std::vector<std::string>{"edge_3", "edge_2", "edge_1"}));
    // The lookup reads the rebuilt snapshot, which has edge 4.
    EXPECT_TRUE(layer.get_episode("edge_4").has_value());
    EXPECT_EQ(layer.get_episode_count(), 4u);
}

TEST_F(MemoryLayerFixture, EntityFilterKeepsEdgesTouchingTheEntityAndAllKnowledgeEpisodes) {
    add_edge(1, 2, 100);
    add_edge(3, 1, 200);
    add_edge(3, 4, 300);
    layer.store_episode_from_knowledge(8, "t", "c", 0.5f, 50);
    // Edges 1 (1 to 2) and 2 (3 to 1) touch entity 1, edge 3 does not; ks_8 carries no entity yet
    // is kept, and at 50 it lists last.
    EXPECT_EQ(ids(layer.get_episodes_for_entity(1, 10)), (std::vector<std::string>{"edge_2", "edge_1", "ks_8"}));
    // The limit cuts after filtering, leaving the newest match.
    EXPECT_EQ(ids(layer.get_episodes_for_entity(1, 1)), (std::vector<std::string>{"edge_2"}));
    // Entity 99 touches no edge; the one entry left is the knowledge episode.
    EXPECT_TRUE(layer.get_episodes_for_entity(99, 10).size() == 1u);
}

TEST_F(MemoryLayerFixture, KnowledgeEpisodesAreOnePerItemAndCapped) {
    layer.store_episode_from_knowledge(4, "title", "first", 0.5f, 1000);
    // The same item id replaces the earlier episode: description from the new content, not the
    // title, start 2000 and confidence 0.25.
    layer.store_episode_from_knowledge(4, "title", "second", 0.25f, 2000);
    auto stored = layer.get_stored_episodes();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, "ks_4");
    EXPECT_EQ(stored[0].description, "second");
    EXPECT_EQ(stored[0].start_ns, 2000u);
    EXPECT_TRUE(stored[0].entity_ids.empty());
    EXPECT_EQ(stored[0].provenance.source, intelligence::ProvenanceSource::REASONING_ENGINE);
    EXPECT_EQ(stored[0].provenance.description, "Ingested from KnowledgeStore item 4");
    EXPECT_DOUBLE_EQ(stored[0].provenance.confidence, 0.25);
    EXPECT_EQ(layer.get_episode_count(), 1u);

    // Fills the cap with new items from 100 onward, so the one stored longest ago, item 4, is
    // pushed out.
    for (std::uint64_t id = 100; id < 100 + MemoryLayer::kMaxStoredEpisodes; ++id) {
        layer.store_episode_from_knowledge(id, "", "c", 0.5f, id);
    }
    // Item 4 was stored longest ago without a repeat, so it left.
    stored = layer.get_stored_episodes();
    ASSERT_EQ(stored.size(), MemoryLayer::kMaxStoredEpisodes);
    // The front of the stored list is the episode stored longest ago.
    EXPECT_EQ(stored.front().id, "ks_100");
    // A repeat counts as stored anew and is kept when the next one arrives.
    layer.store_episode_from_knowledge(100, "", "again", 0.5f, 1);
    layer.store_episode_from_knowledge(7, "", "new", 0.5f, 1);
    stored = layer.get_stored_episodes();
    ASSERT_EQ(stored.size(), MemoryLayer::kMaxStoredEpisodes);
    EXPECT_EQ(stored.front().id, "ks_102");
    EXPECT_EQ(stored[stored.size() - 2].description, "again");
}

TEST_F(MemoryLayerFixture, WithoutAGraphEveryQueryIsEmpty) {
    MemoryLayer bare(clock);
    bare.store_episode_from_knowledge(1, "t", "c", 0.5f, 10);
    // Knowledge episodes are held, but with no graph the queries return nothing, not even them.
    EXPECT_TRUE(bare.get_recent_episodes(10).empty());
    EXPECT_TRUE(bare.query_episodes({}).empty());
    EXPECT_FALSE(bare.get_episode("ks_1").has_value());
    EXPECT_EQ(bare.get_stored_episodes().size(), 1u);
}

TEST_F(MemoryLayerFixture, NarrativeUnitsAtTheirBounds) {
    // Each duration sits at or just below a unit's bound and the whole count is rounded down:
    // 59,999,999,999 ns is 0 minutes and three days plus 5 ns is still 3 days.
    const struct {
        std::uint64_t duration_ns;
        const char* period;
    } cases[] = {
        {0, "0 minutes"},
        {59'999'999'999ULL, "0 minutes"},
        {60'000'000'000ULL, "1 minutes"},
        {3'599'999'999'999ULL, "59 minutes"},
        {3'600'000'000'000ULL, "1 hours"},
        {86'399'999'999'999ULL, "23 hours"},
        {86'400'000'000'000ULL, "1 days"},
        {3 * 86'400'000'000'000ULL + 5, "3 days"},
    };
    for (const auto& c : cases) {
        MemorySummary s;
        // A nonzero start, so the unit comes from end minus start, not from end alone.
        s.start_ns = 1'000;
        s.end_ns = 1'000 + c.duration_ns;
        s.episode_count = 2;
        s.entity_count = 3;
        s.avg_confidence = 0.5f;
        EXPECT_EQ(layer.generate_summary_narrative(s),
                  std::string("Between ") + c.period + ": 2 events involving 3 entities. Average confidence: 50.0%.");
    }
    // End before start reads as zero length rather than a wrapped, huge span; the untouched counts
    // and confidence print as 0 and 0.0%.
    MemorySummary backwards;
    backwards.start_ns = 500;
    backwards.end_ns = 100;
    EXPECT_EQ(layer.generate_summary_narrative(backwards),
              "Between 0 minutes: 0 events involving 0 entities. Average confidence: 0.0%.");
}

TEST_F(MemoryLayerFixture, SummaryCountsEpisodesEntitiesAndMeanConfidence) {
    // One hour in nanoseconds.
    const std::uint64_t hour = 3'600'000'000'000ULL;
    add_edge(1, 2, hour, 0, 0, 0.5f);
    add_edge(2, 3, 2 * hour, 0, 0, 1.0f);
    add_edge(7, 8, 10 * hour, 0, 0, 0.25f);
    // Edges at 1 h and 2 h lie in the period, the one at 10 h doesn't: entities 1, 2 and 3 counted
    // once each, mean confidence (0.5 + 1.0) / 2 = 0.75, and a span of 3 h - 1 h = 2 hours.
    MemorySummary s = layer.summarize_period(hour, 3 * hour);
    EXPECT_EQ(s.episode_count, 2u);
    EXPECT_EQ(s.entity_count, 3u);
    EXPECT_FLOAT_EQ(s.avg_confidence, 0.75f);
    EXPECT_EQ(s.narrative, "Between 2 hours: 2 events involving 3 entities. Average confidence: 75.0%.");
    // Summaries add nothing to the query total.
    EXPECT_EQ(layer.get_total_queries(), 0u);

    // A period with no episodes still names its length and prints zeros.
    MemorySummary empty = layer.summarize_period(20 * hour, 21 * hour);
    EXPECT_EQ(empty.narrative, "Between 1 hours: 0 events involving 0 entities. Average confidence: 0.0%.");
}

}  // namespace
}  // namespace velmor::memory
