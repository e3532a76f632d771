// Copy and move behaviour of the graph records.
#include <gtest/gtest.h>

#include "graph/graph_records.h"

namespace velmor {
namespace {

// The sample sets the lists, the strings and the atomic touch counter, so copy and move are each
// checked on every kind of field.
CausalEdge sample_edge() {
    CausalEdge e;
    e.id = 7;
    e.type = EdgeType::FEEDS;
    e.metadata = 99;
    e.confidence_history.push_back({1, 1.0f, 0.9f, "time_decay"});
    e.occurrences.emplace_back(10, 0);
    e.source_backend = "darwin";
    e.attributed_claim_id = "c-1";
    e.touch_count = 5;
    return e;
}

TEST(CausalEdgeTest, CopyCountsTouchesOnItsOwn) {
    CausalEdge original = sample_edge();
    CausalEdge copy = original;
    // Only the copy moves from 5 to 8, which shows the copy holds its own counter, started from
    // the value at the time of copying.
    copy.touch_count.fetch_add(3);
    EXPECT_EQ(original.touch_count.load(), 5u);
    EXPECT_EQ(copy.touch_count.load(), 8u);
    EXPECT_EQ(copy.confidence_history, original.confidence_history);
    EXPECT_EQ(copy.occurrences, original.occurrences);
    EXPECT_EQ(copy.attributed_claim_id, "c-1");

    CausalEdge assigned;
    assigned = original;
    assigned = assigned;  // self-assignment leaves it intact
    EXPECT_EQ(assigned.touch_count.load(), 5u);
    EXPECT_EQ(assigned.source_backend, "darwin");
}

TEST(CausalEdgeTest, MoveEmptiesTheSourceListsAndTexts) {
    CausalEdge source = sample_edge();
    // The touch count carries over to the target while the source's lists and strings are left
    // empty.
    CausalEdge target = std::move(source);
    EXPECT_EQ(target.touch_count.load(), 5u);
    EXPECT_EQ(target.confidence_history.size(), 1u);
    EXPECT_TRUE(source.confidence_history.empty());
    EXPECT_TRUE(source.occurrences.empty());
    EXPECT_TRUE(source.source_backend.empty());
    EXPECT_TRUE(source.attributed_claim_id.empty());
}

TEST(GraphRecordsTest, NamesForUnknownValues) {
    // For these cast values, the name functions are expected to return "UNKNOWN" rather than fail.
    EXPECT_STREQ(edge_type_to_string(static_cast<EdgeType>(4)), "UNKNOWN");
    EXPECT_STREQ(entity_kind_to_string(static_cast<EntityKind>(9)), "UNKNOWN");
    EXPECT_STREQ(entity_kind_to_string(EntityKind::CPU_CORE), "CPU_CORE");
}

}  // namespace
}  // namespace velmor
