// The memory layer's semantic side over a real belief engine and pattern
// engine: the items built from each, the filters and their limits, the
// newest-first cut, the semantic count, and the lineage of every kind of
// memory including the ids that cannot be read.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "perception/memory_layer.h"
#include "reasoning/pattern_engine.h"
#include "support/manual_clock.h"

namespace velmor::memory::memory_layer_semantic_test {
namespace {

using velmor::testing::ManualClock;

// Item ids in returned order, so the checks also pin the order.
std::vector<std::string> ids(const std::vector<SemanticItem>& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.id);
    return out;
}

class SemanticFixture : public ::testing::Test {
protected:
    // Only the graph is attached here; tests call connect() to attach the engines, which lets one
    // test run the layer without them.
    SemanticFixture()
        : graph(3600, 0.0f, clock, std::chrono::milliseconds(1)),
          beliefs(bus, graph, clock),
          patterns(clock),
          layer(clock) {
        layer.set_graph(&graph);
    }

    void connect() {
        layer.set_belief_engine(&beliefs);
        layer.set_pattern_engine(&patterns);
    }

    // Restores a belief whose provenance source id and description are built from its id, so
    // lineage checks can tell beliefs apart; a failing ASSERT inside leaves only this helper, not
    // the test.
    void add_belief(std::uint64_t id, const std::string& s, const std::string& p, const std::string& o,
                    double confidence, std::uint64_t created, std::uint64_t updated,
                    std::vector<std::uint64_t> evidence = {}) {
        intelligence::Belief b;
        b.id = id;
        b.subject = s;
        b.predicate = p;
        b.object = o;
        b.confidence = confidence;
        b.created_at_ns = created;
        b.updated_at_ns = updated;
        b.evidence_fact_ids = std::move(evidence);
        b.provenance.source = intelligence::ProvenanceSource::OBSERVATION;
        b.provenance.source_id = "belief-source-" + std::to_string(id);
        b.provenance.description = "why " + std::to_string(id);
        ASSERT_TRUE(beliefs.restore_belief(b));
    }

    // Times are given in microseconds, and the layer reports them in nanoseconds, so 1 µs reads as
    // 1'000 ns.
    void add_pattern(const std::string& id, const std::string& description, float confidence, std::int64_t first_us,
                     std::int64_t last_us, std::uint64_t occurrences = 1) {
        reasoning::Pattern p;
        p.id = id;
        p.description = description;
        p.confidence = confidence;
        p.support = 0.5f;
        p.first_seen = reasoning::PatternTime(std::chrono::microseconds(first_us));
        p.last_seen = reasoning::PatternTime(std::chrono::microseconds(last_us));
        p.occurrence_count = occurrences;
        patterns.add_pattern(p);
    }

    // Two beliefs, then two patterns: the full list's order.
    void add_standard_set() {
        // Belief 42 has three evidence ids, giving a support count of 3; alpha12 contains "12" and
        // beta's description contains "17", which the entity test relies on.
        add_belief(42, "disk", "blocks", "build", 0.9, 100, 1'000'000, {7, 8, 9});
        add_belief(3127, "cpu", "feeds", "fan", 0.79, 200, 3'000'000);
        add_pattern("alpha12", "Editor active on Mons at 09:00", 0.8f, 1, 2'000);
        add_pattern("beta", "Mail active on Fris at 17:00", 0.6f, 1, 4'000);
    }

    // Members are built in this order, so the clock and bus exist before the graph, belief engine,
    // pattern engine and layer that the constructor hands them to.
    ManualClock clock;
    event_bus::EventBus bus;
    TemporalGraph graph;
    intelligence::BeliefEngine beliefs;
    reasoning::PatternEngine patterns;
    MemoryLayer layer;
};

TEST_F(SemanticFixture, WithoutEnginesEveryQueryIsEmptyAndStillCounts) {
    add_standard_set();  // present, but not connected to the layer
    EXPECT_TRUE(layer.query_semantic(SemanticFilter{"", "", {}, 0.0f, 10}).empty());
    EXPECT_TRUE(layer.get_semantic_for_entity(42, 10).empty());
    EXPECT_FALSE(layer.get_semantic("belief_42").has_value());
    EXPECT_TRUE(layer.get_recent_semantic(10).empty());
    // Each of the four lookups counts as a query even with nothing to return, get_semantic
    // included.
    EXPECT_EQ(layer.get_total_queries(), 4u);
    // Without engines there is no full list, so the semantic count stays 0.
    EXPECT_EQ(layer.get_semantic_count(), 0u);
    EXPECT_TRUE(layer.get_lineage("semantic", "belief_42").empty());
    EXPECT_TRUE(layer.get_lineage("semantic", "pattern_beta").empty());
    EXPECT_EQ(layer.get_total_queries(), 4u);  // lineage does not count
}

TEST_F(SemanticFixture, BeliefsAndPatternsBecomeItemsInThatOrder) {
    connect();
    add_standard_set();
    // A pattern seen from 3 µs before the epoch to 7 µs after, with a count of 2^32 + 5, for the
    // checks at the end.
    add_pattern("wide", "w", 0.5f, -3, 7, (1ULL << 32) + 5);
    const auto all = layer.query_semantic(SemanticFilter{"", "", {}, 0.0f, 100});
    // Beliefs come before patterns in the full list.
    ASSERT_EQ(ids(all), (std::vector<std::string>{"belief_42", "belief_3127", "pattern_alpha12", "pattern_beta",
                                                  "pattern_wide"}));
    EXPECT_EQ(layer.get_semantic_count(), 5u);

    const SemanticItem& b = all[0];
    EXPECT_EQ(b.content, "disk blocks build");
    EXPECT_EQ(b.belief_id, "42");
    EXPECT_EQ(b.pattern_id, "");
    EXPECT_FLOAT_EQ(b.confidence, 0.9f);
    // Support is the number of evidence fact ids, here 7, 8 and 9.
    EXPECT_EQ(b.support_count, 3u);
    EXPECT_EQ(b.first_seen_ns, 100u);
    EXPECT_EQ(b.last_seen_ns, 1'000'000u);
    EXPECT_EQ(b.provenance.source, intelligence::ProvenanceSource::OBSERVATION);
    EXPECT_EQ(b.provenance.source_id, "belief-source-42");
    EXPECT_EQ(b.provenance.description, "why 42");

    const SemanticItem& p = all[2];
    EXPECT_EQ(p.content, "Editor active on Mons at 09:00");
    EXPECT_EQ(p.pattern_id, "alpha12");
    EXPECT_EQ(p.belief_id, "");
    EXPECT_FLOAT_EQ(p.confidence, 0.8f);
    EXPECT_EQ(p.support_count, 1u);
    EXPECT_EQ(p.first_seen_ns, 1'000u);
    // 2'000 µs last seen becomes 2'000'000 ns.
    EXPECT_EQ(p.last_seen_ns, 2'000'000u);
    EXPECT_EQ(p.provenance.source, intelligence::ProvenanceSource::INFERENCE_ENGINE);
    EXPECT_EQ(p.provenance.source_id, "pattern_engine");
    EXPECT_EQ(p.provenance.timestamp_ns, 1'000u);
    EXPECT_EQ(p.provenance.description, "Pattern from PatternEngine");
    // The provenance confidence is the float confidence widened to double, hence the cast in the
    // check.
    EXPECT_DOUBLE_EQ(p.provenance.confidence, static_cast<double>(0.8f));

    // Low 32 bits of the count; a time before the epoch reads as 0.
    EXPECT_EQ(all[4].support_count, 5u);
    EXPECT_EQ(all[4].first_seen_ns, 0u);
    EXPECT_EQ(all[4].last_seen_ns, 7'000u);

    EXPECT_EQ(layer.get_semantic("pattern_beta")->content, "Mail active on Fris at 17:00");
    EXPECT_FALSE(layer.get_semantic("pattern_nothing").has_value());
    // Lookups need the belief_ or pattern_ prefix; a bare 42 finds nothing.
    EXPECT_FALSE(layer.get_semantic("42").has_value());
}

TEST_F(SemanticFixture, QueryFiltersInListOrderAndStopsAtTheLimit) {
    connect();
    add_standard_set();
    // The first two filter members select a pattern id and a belief id, the last two set the
    // minimum confidence and the limit. At 0.8, 0.8 is kept and 0.79 dropped, so the minimum is
    // inclusive; a limit of 0 still returns the first match; both ids together match nothing; the
    // id list is not consulted, and 0.61 keeps 0.9, 0.79 and 0.8 but drops 0.6.
    const struct {
        const char* name;
        SemanticFilter filter;
        std::vector<std::string> expected;
    } cases[] = {
        {"everything", {"", "", {}, 0.0f, 10}, {"belief_42", "belief_3127", "pattern_alpha12", "pattern_beta"}},
        {"min confidence", {"", "", {}, 0.8f, 10}, {"belief_42", "pattern_alpha12"}},
        {"first two", {"", "", {}, 0.0f, 2}, {"belief_42", "belief_3127"}},
        {"limit 0 still gives one", {"", "", {}, 0.0f, 0}, {"belief_42"}},
        {"limit 0 after a filter", {"", "", {}, 0.7f, 0}, {"belief_42"}},
        {"one pattern", {"beta", "", {}, 0.0f, 10}, {"pattern_beta"}},
        {"one belief", {"", "3127", {}, 0.0f, 10}, {"belief_3127"}},
        {"both ids", {"beta", "42", {}, 0.0f, 10}, {}},
        {"unread member", {"", "", {1, 2, 3}, 0.61f, 10}, {"belief_42", "belief_3127", "pattern_alpha12"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(layer.query_semantic(c.filter)), c.expected);
    }
    // Each query_semantic call counts once, one per case.
    EXPECT_EQ(layer.get_total_queries(), std::size(cases));
    EXPECT_EQ(layer.get_semantic_count(), 4u);  // the full list, not a result
}

TEST_F(SemanticFixture, EntityMatchesAreSubstringsOfTextsAndIds) {
    connect();
    add_standard_set();
    // An entity matches when its decimal digits appear in an item's id or content: 12 is in 3127
    // and alpha12, 7 is in 3127 and in beta's "17:00", and belief 42's evidence id 7 is not looked
    // at. Limits 1 and 0 both give the first match.
    const struct {
        std::uint64_t entity;
        std::size_t limit;
        std::vector<std::string> expected;
    } cases[] = {
        {12, 10, {"belief_3127", "pattern_alpha12"}},  // 12 inside 3127 and alpha12
        {12, 1, {"belief_3127"}},
        {12, 0, {"belief_3127"}},
        {42, 10, {"belief_42"}},
        {7, 10, {"belief_3127", "pattern_beta"}},  // 3127 and "17:00"; evidence ids are not read
        {555, 10, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.entity) + "/" + std::to_string(c.limit));
        EXPECT_EQ(ids(layer.get_semantic_for_entity(c.entity, c.limit)), c.expected);
    }
}

TEST_F(SemanticFixture, RecentItemsAreTheNewestSightingsMixed) {
    connect();
    add_standard_set();
    // Ordered by last sighting, newest first: beta at 4'000'000 ns, 3127 at 3'000'000 and alpha12
    // at 2'000'000, leaving 42 at 1'000'000 out.
    EXPECT_EQ(ids(layer.get_recent_semantic(3)),
              (std::vector<std::string>{"pattern_beta", "belief_3127", "pattern_alpha12"}));
    EXPECT_EQ(ids(layer.get_recent_semantic(10)).size(), 4u);
    // Unlike query_semantic, a limit of 0 here returns nothing.
    EXPECT_TRUE(layer.get_recent_semantic(0).empty());
    EXPECT_EQ(layer.get_semantic_count(), 4u);

    // The count follows the last full list as the engines change.
    patterns.remove_pattern("beta");
    // The count is refreshed only when a query rebuilds the full list, so one call is made after
    // removing beta.
    layer.get_recent_semantic(1);
    EXPECT_EQ(layer.get_semantic_count(), 3u);
}

TEST_F(SemanticFixture, LineageOfEachKindOfMemory) {
    connect();
    add_standard_set();
    CausalEdge edge;
    edge.src_id = 11;
    edge.dst_id = 12;
    edge.start_ts = 777;
    edge.confidence = 0.25f;
    {
        std::lock_guard lock(graph.get_mutex());
        graph.add_edge(edge);
    }
    // The name is built after add_edge, from the id the edge holds then.
    const std::string edge_name = "edge_" + std::to_string(edge.id);

    const auto from_edge = layer.get_lineage("episode", edge_name);
    ASSERT_EQ(from_edge.size(), 1u);
    // An edge's lineage is one record naming the graph, carrying the edge's start_ts and
    // confidence.
    EXPECT_EQ(from_edge[0].source, intelligence::ProvenanceSource::MEMORY_ENGINE);
    EXPECT_EQ(from_edge[0].source_id, "temporal_graph");
    EXPECT_EQ(from_edge[0].timestamp_ns, 777u);
    EXPECT_DOUBLE_EQ(from_edge[0].confidence, 0.25);
    EXPECT_EQ(from_edge[0].description, "Source edge from TemporalGraph");

    const auto from_belief = layer.get_lineage("semantic", "belief_42");
    ASSERT_EQ(from_belief.size(), 1u);
    // A belief's lineage is its own stored provenance.
    EXPECT_EQ(from_belief[0].source_id, "belief-source-42");
    EXPECT_EQ(from_belief[0].description, "why 42");

    const auto from_pattern = layer.get_lineage("semantic", "pattern_alpha12");
    ASSERT_EQ(from_pattern.size(), 1u);
    EXPECT_EQ(from_pattern[0].source, intelligence::ProvenanceSource::INFERENCE_ENGINE);
    EXPECT_EQ(from_pattern[0].source_id, "pattern_engine");
    // A pattern's lineage carries its first sighting in nanoseconds (1 µs as 1'000) and its
    // confidence.
    EXPECT_EQ(from_pattern[0].timestamp_ns, 1'000u);
    EXPECT_DOUBLE_EQ(from_pattern[0].confidence, static_cast<double>(0.8f));
    EXPECT_EQ(from_pattern[0].description, "Source pattern from PatternEngine");

    const struct {
        const char* kind;
        const char* id;
    } empty[] = {
        {"episode", "edge_999999"},  // an edge the graph does not hold
        {"episode", "ks_5"},         // knowledge episodes have no lineage
        {"semantic", "belief_999"}, {"semantic", "pattern_gamma"}, {"semantic", "edge_1"},
        {"episode", "belief_42"},   {"other", "pattern_alpha12"},  {"", ""},
    };
    // Each case names an absent item or edge, a prefix that does not belong to the kind, or an
    // unknown kind; all give an empty lineage without throwing.
    for (const auto& c : empty) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.id);
        EXPECT_TRUE(layer.get_lineage(c.kind, c.id).empty());
    }
    // Only lineage has been asked for in this test, and lineage is not counted as a query.
    EXPECT_EQ(layer.get_total_queries(), 0u);

    // A suffix that is not a number throws std::invalid_argument and one beyond 64 bits throws
    // std::out_of_range; both reach the caller.
    EXPECT_THROW(layer.get_lineage("semantic", "belief_abc"), std::invalid_argument);
    EXPECT_THROW(layer.get_lineage("semantic", "belief_"), std::invalid_argument);
    EXPECT_THROW(layer.get_lineage("episode", "edge_"), std::invalid_argument);
    EXPECT_THROW(layer.get_lineage("episode", "edge_99999999999999999999999"), std::out_of_range);
    // The layer is still usable after a refused id.
    EXPECT_EQ(layer.get_lineage("semantic", "belief_42").size(), 1u);

    // Without a graph an edge has no lineage.
    layer.set_graph(nullptr);
    // With the graph detached, even the edge found above has no lineage.
    EXPECT_TRUE(layer.get_lineage("episode", edge_name).empty());
}

}  // namespace
}  // namespace velmor::memory::memory_layer_semantic_test
