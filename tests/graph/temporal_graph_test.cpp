// Entities, edges, recurrence, closing and the lookups of the temporal graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "graph_fixture.h"
#include "support/log_capture.h"

namespace velmor {
namespace {

using testing::GraphFixture;
using testing::kT0;

// Each test gets a fresh fixture; g(), entity(), add() and clock come through GraphFixture. Tests
// write straight into the graph's maps, for example death_ts and confidence, to set up a state
// before calling the graph.
class TemporalGraphTest : public ::testing::Test, public GraphFixture {};

// Recomputes the id the graph should give an entity. The time is split into 32-bit halves and
// mixed as hi ^ lo ^ (lo * 0x9E3779B1). The low 24 bits of the pid go into bits 32 to 55 and the
// mix fills bits 0 to 31. For pid 0x12345678 the upper half is therefore 0x00345678.
std::uint64_t expected_id(std::uint32_t pid, std::uint64_t t) {
    std::uint32_t lo = static_cast<std::uint32_t>(t), hi = static_cast<std::uint32_t>(t >> 32);
    // The product is taken in uint32_t, so it wraps modulo 2^32 as unsigned arithmetic does;
    // computing it in 64 bits would change every expected id.
    std::uint32_t m = hi ^ lo ^ static_cast<std::uint32_t>(lo * 0x9E3779B1U);
    return (static_cast<std::uint64_t>(pid & 0xFFFFFF) << 32) | m;
}

TEST_F(TemporalGraphTest, EntityIdMixesPidAndTimeAndProbesOnCollision) {
    const std::uint32_t pid = 0x12345678;  // only the low 24 bits reach the id
    Entity& first = g().get_or_create_entity(pid, "a", kT0);
    EXPECT_EQ(first.id, expected_id(pid, kT0));
    // Follows from the 24-bit mask in expected_id: bits 56 to 63 of this id are zero.
    EXPECT_EQ(first.id >> 56, 0u);
    EXPECT_EQ(first.birth_ts, kT0);
    EXPECT_EQ(first.last_seen_ts, kT0);
    EXPECT_EQ(first.type, EntityKind::PROCESS);
    EXPECT_FLOAT_EQ(first.confidence, 1.0f);
    // confidence_updated_ns comes from the graph's clock, not from the ts argument, which is kT0
    // here.
    EXPECT_EQ(first.confidence_updated_ns, clock.now_ns());
    // A live entity of the pid would be reused, as the next test shows. Marking this one dead
    // makes the next call create a new entity, and that entity's id for kT0 collides with this
    // one.
    first.death_ts = kT0 + 1;

    // Same pid, same nanosecond: the second probe moves the time by one.
    Entity& second = g().get_or_create_entity(pid, "b", kT0);
    // The colliding time kT0 is moved to kT0 + 1 and the id is recomputed from it; birth_ts
    // records the moved time, not the requested one.
    EXPECT_EQ(second.id, expected_id(pid, kT0 + 1));
    EXPECT_EQ(second.birth_ts, kT0 + 1);

    // ts 0 means now on the graph's clock.
    Entity& third = g().get_or_create_entity(77, "c", 0);
    EXPECT_EQ(third.birth_ts, clock.now_ns());
}

TEST_F(TemporalGraphTest, LiveEntityIsReusedAndDeadOneReplaced) {
    std::uint64_t a = entity(10, "bash");
    // The second call comes later but finds pid 10 still live, so it returns the same id instead
    // of creating an entity.
    EXPECT_EQ(entity(10, "bash", kT0 + 5), a);
    EXPECT_EQ(g().find_by_pid(10)->id, a);

    // Setting death_ts is enough for find_by_pid to skip the entity, although the entity stays in
    // entities.
    g().entities.at(a).death_ts = kT0 + 10;
    EXPECT_FALSE(g().find_by_pid(10).has_value());
    // A new entity is made for the dead pid; at a different time it gets a different id, and the
    // pid lookup now points at it.
    std::uint64_t b = entity(10, "bash", kT0 + 20);
    EXPECT_NE(b, a);
    EXPECT_EQ(g().find_by_pid(10)->id, b);
    EXPECT_FALSE(g().find_by_pid(11).has_value());
}

TEST_F(TemporalGraphTest, OnlyThePlaceholderNameGivesWay) {
    // An empty name registers the placeholder pid_<pid>, here pid_42, both on the entity and in
    // entity_by_name.
    std::uint64_t id = entity(42, "");
    EXPECT_EQ(g().entities.at(id).name, "pid_42");
    EXPECT_EQ(g().entity_by_name.count("pid_42"), 1u);

    // A real name replaces the placeholder and moves the name index entry: pid_42 is erased and
    // python maps to the same id.
    entity(42, "python");
    EXPECT_EQ(g().entities.at(id).name, "python");
    EXPECT_EQ(g().entity_by_name.count("pid_42"), 0u);
    EXPECT_EQ(g().entity_by_name.at("python"), id);

    // Once a real name is set, a later different name is ignored and never enters the name index.
    entity(42, "ruby");
    EXPECT_EQ(g().entities.at(id).name, "python");
    EXPECT_EQ(g().find_by_name("python")->id, id);
    EXPECT_FALSE(g().find_by_name("ruby").has_value());
}

TEST_F(TemporalGraphTest, FindByNamePrefersNewestLiveThenFallsBackToDead) {
    std::uint64_t old_one = entity(1, "make", kT0);
    std::uint64_t new_one = entity(2, "make", kT0 + 100);
    // Registered last but born between the other two, so among live entries the birth order
    // decides, not the registration order.
    std::uint64_t other = entity(3, "make", kT0 + 50);
    // new_one has the latest birth_ts, kT0 + 100, of the three live entries.
    EXPECT_EQ(g().find_by_name("make")->id, new_one);

    g().entities.at(new_one).death_ts = kT0 + 200;
    // With new_one dead, other (born kT0 + 50) is the newest live entry; once other dies too,
    // old_one (born kT0) is the only live one left.
    EXPECT_EQ(g().find_by_name("make")->id, other);
    g().entities.at(other).death_ts = kT0 + 200;
    EXPECT_EQ(g().find_by_name("make")->id, old_one);
    g().entities.at(old_one).death_ts = kT0 + 200;
    // No live one left: the last registered entry, dead or not.
    EXPECT_EQ(g().find_by_name("make")->id, other);
    EXPECT_FALSE(g().find_by_name("nope").has_value());
}

TEST_F(TemporalGraphTest, RestoreEntityKeepsIdAndClampsFirstSeen) {
    // restore_entity takes the id as given rather than deriving it from pid and time; a first-seen
    // time of 0 is stored as 1, and the empty name still becomes pid_42.
    Entity& e = g().restore_entity(0x0000002A00000001ULL, 42, "", 0);
    EXPECT_EQ(e.id, 0x0000002A00000001ULL);
    EXPECT_EQ(e.birth_ts, 1u);
    EXPECT_EQ(e.name, "pid_42");
    // Existing id: only the naming rule applies.
    Entity& again = g().restore_entity(0x0000002A00000001ULL, 42, "node", 999);
    // The same object comes back, and birth_ts keeps 1 although 999 is passed.
    EXPECT_EQ(&again, &e);
    EXPECT_EQ(again.name, "node");
    EXPECT_EQ(again.birth_ts, 1u);
    // A restored entity is entered in the pid index like a created one.
    EXPECT_EQ(g().find_by_pid(42)->id, e.id);
}

TEST_F(TemporalGraphTest, AddEdgeIndexesAndCountsEnds) {
    std::uint64_t a = entity(1, "a"), b = entity(2, "b");
    // Edge ids come from next_edge_id, which starts at 1 and goes up by one for each added edge.
    std::uint64_t id1 = add(a, b, EdgeType::BLOCKS, 0xdead, kT0 + 10);
    std::uint64_t id2 = add(b, a, EdgeType::SPAWNS, 0, kT0 + 20);
    EXPECT_EQ(id1, 1u);
    EXPECT_EQ(id2, 2u);
    EXPECT_EQ(g().next_edge_id, 3u);
    // Each edge id is appended to its source's out_edges list and to its target's in_edges list.
    EXPECT_EQ(g().out_edges.at(a), std::vector<std::uint64_t>{1});
    EXPECT_EQ(g().in_edges.at(a), std::vector<std::uint64_t>{2});
    // edge_count counts both ends: a is the source of edge 1 and the target of edge 2, so its
    // count is 2. last_seen_ts moves to the later edge start, kT0 + 20.
    EXPECT_EQ(g().entities.at(a).edge_count, 2u);
    EXPECT_EQ(g().entities.at(a).last_seen_ts, kT0 + 20);

    const CausalEdge& open = g().edges.at(id1);
    // An open edge holds one period whose end is 0, and open_edge_start maps its id to its start
    // time.
    EXPECT_EQ(open.occurrences, (std::vector<OccurrencePeriod>{{kT0 + 10, 0}}));
    EXPECT_EQ(g().open_edge_start.at(id1), kT0 + 10);
    // A relation born closed is closed in its period too, and is not indexed as open.
    const CausalEdge& spawn = g().edges.at(id2);
    // The SPAWNS edge is born closed, with end_ts equal to its own start, kT0 + 20.
    EXPECT_EQ(spawn.end_ts, kT0 + 20);
    EXPECT_EQ(spawn.occurrences, (std::vector<OccurrencePeriod>{{kT0 + 20, kT0 + 20}}));
    EXPECT_EQ(g().open_edge_start.count(id2), 0u);
}

// One row of the recurrence table: the confidence forced onto the earlier, closed occurrence; the
// confidence the recurring edge arrives with; the value it must end with; and how many
// confidence_history entries it must then hold.
struct RecurrenceCase {
    const char* name;
    float previous_confidence;
    float new_confidence;
    float expected;
    std::size_t history_entries;
};

// gtest calls this to print a parameter, so failure messages show the case name.
void PrintTo(const RecurrenceCase& c, std::ostream* os) { *os << c.name; }

class RecurrenceTest : public ::testing::TestWithParam<RecurrenceCase>, public GraphFixture {};

TEST_P(RecurrenceTest, CountsAndRaisesConfidenceFromEarlierOccurrence) {
    const auto& c = GetParam();
    std::uint64_t a = entity(1, "a"), b = entity(2, "b");
    std::uint64_t first = add(a, b, EdgeType::FEEDS, 5, kT0 + 1);
    // Set after adding, so only the earlier occurrence carries the case's confidence.
    g().edges.at(first).confidence = c.previous_confidence;
    // The edge must be closed here: an occurrence that is still open does not count as an earlier
    // one, as the next test shows.
    g().close_edge_by_entities(a, b, EdgeType::FEEDS, 5, kT0 + 2);

    CausalEdge e = testing::make_edge(a, b, EdgeType::FEEDS, 5, kT0 + 3, c.new_confidence);
    // add_edge takes the edge by reference and writes the id, occurrence_count and adjusted
    // confidence back into e, which the checks below read.
    g().add_edge(e);
    EXPECT_EQ(e.occurrence_count, 2u);
    EXPECT_FLOAT_EQ(e.confidence, c.expected);
    // The result follows the earlier occurrence's confidence, not the incoming one. A value of 0.4
    // before turns an incoming 1.0 into 0.45, and 0.99 before gives no more than 1.0. The history
    // gains an entry only where the value moved, with the incoming value as old_confidence. With
    // 0.95 before, the incoming 1.0 stays 1.0 and no entry is added.
    ASSERT_EQ(e.confidence_history.size(), c.history_entries);
    if (c.history_entries == 1) {
        EXPECT_EQ(e.confidence_history[0].reason, "Recurring relationship pattern detected");
        EXPECT_EQ(e.confidence_history[0].timestamp_ns, kT0 + 3);
        EXPECT_FLOAT_EQ(e.confidence_history[0].old_confidence, c.new_confidence);
    }
    // The copy stored in edges carries the same confidence as the caller's copy.
    EXPECT_FLOAT_EQ(g().edges.at(e.id).confidence, c.expected);
}

// Each instance's test name ends with the case name, so case names must consist only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RecurrenceTest,
                         ::testing::Values(RecurrenceCase{"HighPreviousReachesOne", 0.95f, 1.0f, 1.0f, 0},
                                           RecurrenceCase{"LowPreviousLowersNewEdge", 0.4f, 1.0f, 0.45f, 1},
                                           RecurrenceCase{"CappedAtOne", 0.99f, 0.5f, 1.0f, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TemporalGraphTest, RecurrenceUsesLatestClosedOccurrenceNotOpenOnes) {
    std::uint64_t a = entity(1, "a"), b = entity(2, "b");
    add(a, b, EdgeType::BLOCKS, 9, kT0 + 1);
    // A second edge with the same source, target, type and key, added while the first is still
    // open.
    CausalEdge open_too = testing::make_edge(a, b, EdgeType::BLOCKS, 9, kT0 + 2);
    g().add_edge(open_too);
    EXPECT_EQ(open_too.occurrence_count, 1u);  // an open twin is no recurrence

    // Three occurrences in a row count 1, 2, 3.
    g().close_edge_by_entities(a, b, EdgeType::BLOCKS, 9, kT0 + 3);
    std::uint64_t third = add(a, b, EdgeType::BLOCKS, 9, kT0 + 4);
    // The counts are 2 and then 3 although four edges of this key exist by the end: the first
    // edge, never closed, does not add to them.
    EXPECT_EQ(g().edges.at(third).occurrence_count, 2u);
    g().close_edge_by_entities(a, b, EdgeType::BLOCKS, 9, kT0 + 5);
    std::uint64_t fourth = add(a, b, EdgeType::BLOCKS, 9, kT0 + 6);
    EXPECT_EQ(g().edges.at(fourth).occurrence_count, 3u);
    // A different resource key is a different relation.
    EXPECT_EQ(g().edges.at(add(a, b, EdgeType::BLOCKS, 10, kT0 + 7)).occurrence_count, 1u);
}

TEST_F(TemporalGraphTest, ClosingSetsEndOnceAndIgnoresUnknownRelations) {
    std::uint64_t a = entity(1, "a"), b = entity(2, "b");
    // Keys compare as whole 64-bit values, so 999 matches nothing and the first close below finds
    // no edge.
    std::uint64_t id = add(a, b, EdgeType::CONTENDS, (7ULL << 32) | 3, kT0 + 1);
    g().close_edge_by_entities(a, b, EdgeType::CONTENDS, 999, kT0 + 2);  // wrong key
    EXPECT_TRUE(g().edges.at(id).is_open());

    g().close_edge_by_entities(a, b, EdgeType::CONTENDS, (7ULL << 32) | 3, kT0 + 5);
    // The second close finds nothing open under the key, so end_ts keeps kT0 + 5 and does not move
    // to kT0 + 9.
    g().close_edge_by_entities(a, b, EdgeType::CONTENDS, (7ULL << 32) | 3, kT0 + 9);
    const CausalEdge& e = g().edges.at(id);
    EXPECT_EQ(e.end_ts, kT0 + 5);
    EXPECT_EQ(e.occurrences.back().second, kT0 + 5);
    EXPECT_TRUE(g().open_edge_by_key.empty());
    EXPECT_TRUE(g().open_edge_start.empty());

    // An end time of 0 would make a hidden open edge: refused.
    std::uint64_t id2 = add(a, b, EdgeType::FEEDS, 1, kT0 + 10);
    g().close_edge_by_entities(a, b, EdgeType::FEEDS, 1, 0);
    EXPECT_TRUE(g().edges.at(id2).is_open());
    // The edge also stays in open_edge_start, so it still counts as open in every index.
    EXPECT_EQ(g().open_edge_start.count(id2), 1u);
}

TEST_F(TemporalGraphTest, CloseByPidsWithAndWithoutSource) {
    std::uint64_t a = entity(1, "a"), b = entity(2, "b"), c = entity(3, "c");
    std::uint64_t ab = add(a, b, EdgeType::FEEDS, 4, kT0 + 1);
    std::uint64_t cb = add(c, b, EdgeType::FEEDS, 4, kT0 + 2);

    // Pids 1 and 2 resolve to the live entities a and b. Only the a to b edge closes; the c to b
    // edge of the same type and key stays open.
    g().close_edge_by_pids(1, 2, EdgeType::FEEDS, 4, kT0 + 3);
    EXPECT_EQ(g().edges.at(ab).end_ts, kT0 + 3);
    EXPECT_TRUE(g().edges.at(cb).is_open());

    // ab2 reopens the a to b relation at kT0 + 4, later than cb's start at kT0 + 2.
    std::uint64_t ab2 = add(a, b, EdgeType::FEEDS, 4, kT0 + 4);
    // No source: the oldest open relation into the target of that type and key.
    g().close_edge_by_pids(0, 2, EdgeType::FEEDS, 4, kT0 + 5);
    // By start time, cb (kT0 + 2) closes before ab2 (kT0 + 4).
    EXPECT_EQ(g().edges.at(cb).end_ts, kT0 + 5);
    EXPECT_TRUE(g().edges.at(ab2).is_open());
    g().close_edge_by_pids(0, 2, EdgeType::FEEDS, 4, kT0 + 6);
    EXPECT_EQ(g().edges.at(ab2).end_ts, kT0 + 6);
    g().close_edge_by_pids(0, 2, EdgeType::FEEDS, 4, kT0 + 7);  // nothing left: no change
    // Pid 99 has no entity, so this close does nothing. With all three edges closed, no open start
    // is left.
    g().close_edge_by_pids(0, 99, EdgeType::FEEDS, 4, kT0 + 7);
    EXPECT_TRUE(g().open_edge_start.empty());
}

TEST_F(TemporalGraphTest, CloseOldestOpenEdgeIntoTargetIgnoresSourceAndMatchesTypeAndKey) {
    std::uint64_t a = entity(1, "a"), b = entity(2, "b"), c = entity(3, "c"), d = entity(4, "d");
    std::uint64_t cd = add(c, d, EdgeType::BLOCKS, 8, kT0 + 1);
    std::uint64_t ad = add(a, d, EdgeType::BLOCKS, 8, kT0 + 2);
    // other_key, other_type and other_target each differ from the searched relation in one of key,
    // type or target, so none of them may be closed.
    std::uint64_t other_key = add(b, d, EdgeType::BLOCKS, 9, kT0 + 3);
    std::uint64_t other_type = add(b, d, EdgeType::FEEDS, 8, kT0 + 4);
    std::uint64_t other_target = add(a, b, EdgeType::BLOCKS, 8, kT0 + 5);
    // The target's process has exited: replay still closes by its id.
    g().entities.at(d).death_ts = kT0 + 6;

    // Among the matching edges the oldest start closes first: cd started at kT0 + 1, before ad at
    // kT0 + 2, whatever their sources.
    g().close_oldest_open_edge_into(d, EdgeType::BLOCKS, 8, kT0 + 7);
    EXPECT_EQ(g().edges.at(cd).end_ts, kT0 + 7);
    EXPECT_EQ(g().edges.at(cd).occurrences.back().second, kT0 + 7);
    EXPECT_TRUE(g().edges.at(ad).is_open());
    g().close_oldest_open_edge_into(d, EdgeType::BLOCKS, 8, kT0 + 8);
    EXPECT_EQ(g().edges.at(ad).end_ts, kT0 + 8);
    g().close_oldest_open_edge_into(d, EdgeType::BLOCKS, 8, kT0 + 9);  // none left
    // 12345 names no entity, so nothing closes.
    g().close_oldest_open_edge_into(12345, EdgeType::BLOCKS, 8, kT0 + 9);
    for (std::uint64_t id : {other_key, other_type, other_target}) EXPECT_TRUE(g().edges.at(id).is_open()) << id;
    EXPECT_EQ(g().edges.at(ad).end_ts, kT0 + 8);
    // Only the three edges that do not match remain open.
    EXPECT_EQ(g().open_edge_start.size(), 3u);

    // A closed relation recurs from the edge closed this way.
    CausalEdge again = testing::make_edge(a, d, EdgeType::BLOCKS, 8, kT0 + 10);
    g().add_edge(again);
    // The ad edge, closed at kT0 + 8 through close_oldest_open_edge_into, counts as the earlier
    // occurrence.
    EXPECT_EQ(again.occurrence_count, 2u);
}

// The edge closed last into a target under a type and key, whichever way it
// closed; the entry leaves with that edge and comes back with a rebuild.
TEST_F(TemporalGraphTest, LastClosedEdgeIntoFollowsClosesPrunesAndRebuilds) {
    const std::uint64_t kSec = 1'000'000'000ULL;
    // The clock jumps 100,000 s past kT0, so every edge started near kT0 is older than the prune
    // cutoff used below, which is now minus 10 s.
    clock.set_now_ns(kT0 + 100'000 * kSec);
    std::uint64_t a = entity(1, "a"), b = entity(2, "b"), d = entity(4, "d");
    // 0 means no edge; nothing has been closed into d yet.
    EXPECT_EQ(g().last_closed_edge_into(d, EdgeType::BLOCKS, 8), 0u);
    const std::uint64_t older = add(a, d, EdgeType::BLOCKS, 8, kT0 + 1);
    const std::uint64_t newer = add(b, d, EdgeType::BLOCKS, 8, kT0 + 2);
    const std::uint64_t other_key = add(a, d, EdgeType::BLOCKS, 9, kT0 + 3);
    // Closing b to d makes newer the last edge closed into d under BLOCKS 8; older is still open.
    g().close_edge_by_entities(b, d, EdgeType::BLOCKS, 8, kT0 + 4);
    EXPECT_EQ(g().last_closed_edge_into(d, EdgeType::BLOCKS, 8), newer);
    // Closed later, though its id is lower: it is the one a close just ended.
    g().close_oldest_open_edge_into(d, EdgeType::BLOCKS, 8, kT0 + 5);
    EXPECT_EQ(g().edges.at(older).end_ts, kT0 + 5);
    EXPECT_EQ(g().last_closed_edge_into(d, EdgeType::BLOCKS, 8), older);
    EXPECT_EQ(g().last_closed_edge_into(d, EdgeType::FEEDS, 8), 0u);
    EXPECT_EQ(g().last_closed_edge_into(d, EdgeType::BLOCKS, 9), 0u);
    // SPAWNS edges are born closed, so this one is recorded at once, without a close call.
    const std::uint64_t born_closed = add(a, b, EdgeType::SPAWNS, 0, kT0 + 6);
    EXPECT_EQ(g().last_closed_edge_into(b, EdgeType::SPAWNS, 0), born_closed);

    // A rebuild knows no close order: the highest id of the key stands.
    g().rebuild_indices();
    // newer has id 2 and older has id 1, so newer is back even though older closed later.
    EXPECT_EQ(g().last_closed_edge_into(d, EdgeType::BLOCKS, 8), newer);

    // The prune takes the ended low-confidence edges, and their entries.
    g().edges.at(newer).confidence = g().edges.at(older).confidence = 0.01f;
    g().max_finished_edges = 0;
    g().prune(clock.now_ns() - 10 * kSec);
    ASSERT_EQ(g().edges.count(newer), 0u);
    // With both closed BLOCKS 8 edges gone, the lookup answers 0 instead of naming an id that is
    // no longer in edges.
    EXPECT_EQ(g().last_closed_edge_into(d, EdgeType::BLOCKS, 8), 0u);
    // other_key is just as old but still open, and it survives the prune.
    EXPECT_TRUE(g().edges.at(other_key).is_open());

    g().clear_all();
    // clear_all also drops the SPAWNS entry.
    EXPECT_EQ(g().last_closed_edge_into(b, EdgeType::SPAWNS, 0), 0u);
}

TEST_F(TemporalGraphTest, RestoreEdgeRefusesBadIdsAndRaisesNextId) {
    std::uint64_t a = entity(1, "a"), b = entity(2, "b");
    // Builds an open BLOCKS edge into b with key 1 and a chosen id, bypassing next_edge_id.
    auto edge_with_id = [&](std::uint64_t id, std::uint64_t src) {
        CausalEdge e = testing::make_edge(src, b, EdgeType::BLOCKS, 1, kT0 + 1);
        e.id = id;
        return e;
    };
    // Id 0 is refused.
    EXPECT_FALSE(g().restore_edge(edge_with_id(0, a)));
    EXPECT_FALSE(g().restore_edge(edge_with_id(3, 12345)));  // missing end entity
    EXPECT_TRUE(g().restore_edge(edge_with_id(500, a)));
    // Restoring an id that is already stored is refused, so only one edge remains.
    EXPECT_FALSE(g().restore_edge(edge_with_id(500, a)));
    EXPECT_EQ(g().edges.size(), 1u);
    // A restored open edge gets one period from its start with end 0, the same as an added edge.
    EXPECT_EQ(g().edges.at(500).occurrences, (std::vector<OccurrencePeriod>{{kT0 + 1, 0}}));
    EXPECT_EQ(g().entities.at(a).edge_count, 0u);  // restoring touches no counters
    // next_edge_id was raised past the restored 500, so the next added edge gets 501.
    EXPECT_EQ(add(a, b, EdgeType::FEEDS, 2, kT0 + 2), 501u);
    g().close_edge_by_entities(a, b, EdgeType::BLOCKS, 1, kT0 + 3);
    // The restored open edge is indexed under its key, so a close by entities finds it.
    EXPECT_FALSE(g().edges.at(500).is_open());
}

TEST_F(TemporalGraphTest, RestoredIdsStayBelowTwoToTheSixtyThree) {
    const std::uint64_t a = entity(1, "a"), b = entity(2, "b");
    auto edge_with_id = [&](std::uint64_t id) {
        CausalEdge e = testing::make_edge(a, b, EdgeType::BLOCKS, 1, kT0 + 1);
        e.id = id;
        return e;
    };
    // kEdgeIdLimit and every id above it are refused without leaving a trace: no edge is stored
    // and next_edge_id stays at 1.
    for (std::uint64_t id : {TemporalGraph::kEdgeIdLimit, TemporalGraph::kEdgeIdLimit + 1, UINT64_MAX}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(g().restore_edge(edge_with_id(id)));
        EXPECT_TRUE(g().edges.empty());
        EXPECT_EQ(g().next_edge_id, 1u);
    }
    // The highest id taken leaves the next one in range, and it is fresh.
    ASSERT_TRUE(g().restore_edge(edge_with_id(TemporalGraph::kEdgeIdLimit - 1)));
    // The added edge takes kEdgeIdLimit itself, one past the highest id that restore accepts.
    EXPECT_EQ(add(a, b, EdgeType::FEEDS, 2, kT0 + 2), TemporalGraph::kEdgeIdLimit);
}

// However next_edge_id came to name an edge in use or to leave the id space
// (a damaged file, a direct write), a new edge never lands on a stored one.
TEST_F(TemporalGraphTest, ANewEdgeNeverTakesAnIdInUse) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> stored;  // ids restored first
        std::uint64_t next;                 // then written into next_edge_id
        std::uint64_t expected;             // the id of the next edge added
    };
    // In the first case 6 is taken, so the new edge goes one past the highest stored id: 9 + 1 =
    // 10. The values 0 and UINT64_MAX give 40 + 1 = 41 and 7 + 1 = 8 in the same way. In the last
    // case 7 is free and in range, so it is used as is, although 5 lies below it.
    const Case cases[] = {
        {"next names an edge in use", {5, 6, 9}, 6, 10},
        {"next wrapped to 0", {3, 40}, 0, 41},
        {"next at the last id", {7}, UINT64_MAX, 8},
        {"next free though lower ones are in use", {5, 9}, 7, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty graph, so entities and ids from earlier cases cannot
        // interfere.
        g().clear_all();
        const std::uint64_t src = entity(1, "a"), dst = entity(2, "b");
        for (std::uint64_t id : c.stored) {
            // The fourth argument becomes the edge's metadata; setting it to the id lets the
            // checks below show that no stored edge was overwritten.
            CausalEdge e = testing::make_edge(src, dst, EdgeType::BLOCKS, id, kT0 + id);
            e.id = id;
            ASSERT_TRUE(g().restore_edge(e));
        }
        // Written after the restores, because restore_edge would otherwise raise next_edge_id past
        // every stored id.
        g().next_edge_id = c.next;
        CausalEdge fresh = testing::make_edge(src, dst, EdgeType::FEEDS, 77, kT0 + 100);
        ASSERT_TRUE(g().add_edge(fresh));
        EXPECT_EQ(fresh.id, c.expected);
        EXPECT_EQ(g().edges.size(), c.stored.size() + 1);
        for (std::uint64_t id : c.stored) EXPECT_EQ(g().edges.at(id).metadata, id) << id;
        EXPECT_EQ(g().edges.at(c.expected).metadata, 77u);
        // The edge after the fresh one takes the next id up, so the chosen id also moves
        // next_edge_id on.
        EXPECT_EQ(add(src, dst, EdgeType::FEEDS, 78, kT0 + 101), c.expected + 1);
    }
}

TEST_F(TemporalGraphTest, ExhaustedEdgeIdsRefuseNewEdgesUntilCleared) {
    // Captures log lines so the message count below can be checked.
    velmor::testing::LogCapture log;
    const std::uint64_t a = entity(1, "a"), b = entity(2, "b");
    // Starting at kLastEdgeId, exactly one more edge fits.
    g().next_edge_id = TemporalGraph::kLastEdgeId;
    EXPECT_EQ(add(a, b, EdgeType::BLOCKS, 1, kT0 + 1), TemporalGraph::kLastEdgeId);
    for (int i = 0; i < 3; ++i) {
        CausalEdge e = testing::make_edge(a, b, EdgeType::FEEDS, 2, kT0 + 2);
        // A refused edge keeps id 0 and add_edge returns false.
        EXPECT_FALSE(g().add_edge(e));
        EXPECT_EQ(e.id, 0u);
    }
    // The refused edges were neither stored nor counted: one edge, edge_count 1 and one open key
    // remain.
    ASSERT_EQ(g().edges.size(), 1u);
    EXPECT_EQ(g().edges.begin()->first, TemporalGraph::kLastEdgeId);
    EXPECT_EQ(g().entities.at(a).edge_count, 1u);
    EXPECT_EQ(g().open_edge_by_key.size(), 1u);
    // Three refusals log the message only once.
    EXPECT_EQ(log.count("No edge id is left after " + std::to_string(TemporalGraph::kLastEdgeId)), 1u);

    g().clear_all();
    const std::uint64_t c = entity(3, "c"), d = entity(4, "d");
    // clear_all resets next_edge_id to 1, so edges can be added again.
    EXPECT_EQ(add(c, d, EdgeType::BLOCKS, 1, kT0 + 3), 1u);
}

TEST_F(TemporalGraphTest, EdgesAtTimeReturnsEachActiveEdgeOnceAndTouchesIt) {
    std::uint64_t a = entity(1, "a"), b = entity(2, "b");
    // Edges are placed around the window from T to T + 100: one ends before it, one is open since
    // before it, one ends inside it, a SPAWNS edge starts and ends inside it, and one starts after
    // it.
    const std::uint64_t T = kT0 + 1000;
    std::uint64_t closed_before = add(a, b, EdgeType::FEEDS, 3, T - 600);
    g().close_edge_by_entities(a, b, EdgeType::FEEDS, 3, T - 550);
    std::uint64_t open_before = add(a, b, EdgeType::BLOCKS, 1, T - 500);
    std::uint64_t closed_into = add(a, b, EdgeType::FEEDS, 2, T - 400);
    g().close_edge_by_entities(a, b, EdgeType::FEEDS, 2, T + 10);
    std::uint64_t inside = add(a, b, EdgeType::SPAWNS, 0, T + 50);
    std::uint64_t after = add(a, b, EdgeType::CONTENDS, 4, T + 500);

    auto result = g().edges_at_time(T, T + 100);
    // A multiset is used so that an edge returned twice would show up as a double entry.
    std::multiset<std::uint64_t> ids;
    for (const auto& e : result) ids.insert(e.id);
    EXPECT_EQ(ids, (std::multiset<std::uint64_t>{open_before, closed_into, inside}));
    EXPECT_EQ(ids.count(closed_before), 0u);
    EXPECT_EQ(ids.count(after), 0u);
    // Each returned edge's touch_count rises by one per call; edges that are not returned are not
    // touched.
    for (std::uint64_t id : {open_before, closed_into, inside}) EXPECT_EQ(g().edges.at(id).touch_count.load(), 1u);
    EXPECT_EQ(g().edges.at(closed_before).touch_count.load(), 0u);

    g().edges_at_time(T, T + 100);
    EXPECT_EQ(g().edges.at(open_before).touch_count.load(), 2u);
    // touch_edge adds one touch to a known id and ignores an unknown one.
    g().touch_edge(after);
    g().touch_edge(12345);  // unknown: nothing
    EXPECT_EQ(g().edges.at(after).touch_count.load(), 1u);
}

TEST_F(TemporalGraphTest, RebuildIndicesRestoresEveryLookup) {
    std::uint64_t a = entity(1, "a"), b = entity(2, "b");
    add(a, b, EdgeType::BLOCKS, 1, kT0 + 1);
    // Two open edges share the BLOCKS 1 key; after the rebuild the key must again index this later
    // one.
    std::uint64_t newer_open = add(a, b, EdgeType::BLOCKS, 1, kT0 + 2);  // same key, added last
    add(a, b, EdgeType::FEEDS, 2, kT0 + 3);
    g().close_edge_by_entities(a, b, EdgeType::FEEDS, 2, kT0 + 4);
    // Copied before the rebuild refills the lists.
    auto before_out = g().out_edges.at(a);

    g().rebuild_indices();
    // The rebuild gives out_edges the same order it had before.
    EXPECT_EQ(g().out_edges.at(a), before_out);
    EXPECT_EQ(g().open_edge_by_key.at({a, b, EdgeType::BLOCKS, 1}), newer_open);
    // Both open BLOCKS edges are back in open_edge_start; the closed FEEDS edge is not.
    EXPECT_EQ(g().open_edge_start.size(), 2u);
    EXPECT_EQ(g().find_by_pid(1)->id, a);
    EXPECT_EQ(g().find_by_name("b")->id, b);
    // The closed FEEDS edge still counts as the earlier occurrence.
    EXPECT_EQ(g().edges.at(add(a, b, EdgeType::FEEDS, 2, kT0 + 5)).occurrence_count, 2u);
}

TEST_F(TemporalGraphTest, HistoryReadersAndClearAll) {
    std::uint64_t a = entity(1, "a"), b = entity(2, "b");
    // History entries are pushed directly; the readers return what is stored.
    g().entities.at(a).state_history.push_back({5, "state", "run", "sleep"});
    std::uint64_t id = add(a, b, EdgeType::BLOCKS, 1, kT0 + 1);
    g().edges.at(id).confidence_history.push_back({6, 1.0f, 0.5f, "x"});
    EXPECT_EQ(g().get_entity_history(a).size(), 1u);
    EXPECT_EQ(g().get_edge_confidence_history(id).size(), 1u);
    // Unknown ids give an empty history.
    EXPECT_TRUE(g().get_entity_history(999).empty());
    EXPECT_TRUE(g().get_edge_confidence_history(999).empty());

    g().clear_all();
    EXPECT_TRUE(g().entities.empty());
    EXPECT_TRUE(g().edges.empty());
    EXPECT_TRUE(g().open_edge_by_key.empty());
    EXPECT_TRUE(g().edges_by_start.empty());
    EXPECT_FALSE(g().find_by_name("a").has_value());
    // clear_all also resets the edge id counter to 1.
    EXPECT_EQ(g().next_edge_id, 1u);
    std::uint64_t c = entity(3, "c"), d = entity(4, "d");
    EXPECT_EQ(add(c, d, EdgeType::FEEDS, 2, kT0 + 1), 1u);
    EXPECT_EQ(g().edges.at(1).occurrence_count, 1u);  // nothing remembered across a wipe
}


// The per-source lists are a second view of in_edges: read back in ordinal
// order they must give in_edges exactly, and nothing may linger for a pair
// whose edges are gone (a long-running daemon would grow it without end).
void expect_in_sources_mirror_in_edges(const TemporalGraph& g) {
    std::size_t listed = 0;
    for (const auto& [dst, ids] : g.in_edges) {
        const auto* sources = g.in_sources(dst);
        // An empty in_edges list must have no per-source index at all.
        if (ids.empty()) {
            EXPECT_EQ(sources, nullptr) << "dst " << dst;
            continue;
        }
        ASSERT_NE(sources, nullptr) << "dst " << dst;
        // Entries are (ordinal, edge id) pairs. Merging every source's entries and sorting them
        // must reproduce the order of in_edges.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
        for (const auto& s : *sources) {
            EXPECT_FALSE(s.edges.empty());
            // in_source must find the same group that in_sources lists, and each group may hold
            // only edges from its own source.
            EXPECT_EQ(g.in_source(dst, s.src_id), &s);
            EXPECT_TRUE(std::is_sorted(s.edges.begin(), s.edges.end()));
            for (const auto& entry : s.edges) {
                EXPECT_EQ(g.edges.at(entry.second).src_id, s.src_id);
                merged.push_back(entry);
            }
        }
        std::sort(merged.begin(), merged.end());
        std::vector<std::uint64_t> order;
        for (const auto& entry : merged) order.push_back(entry.second);
        EXPECT_EQ(order, ids) << "dst " << dst;
        ++listed;
    }
    std::size_t indexed = 0;
    // Counting destinations that have an index a second time must give the number of non-empty
    // lists counted above.
    for (const auto& [dst, ids] : g.in_edges) indexed += g.in_sources(dst) != nullptr;
    EXPECT_EQ(indexed, listed);
}

TEST_F(TemporalGraphTest, PerSourceListsFollowEdgesThroughEveryChange) {
    const std::uint64_t hub = entity(1, "hub"), a = entity(2, "a"), b = entity(3, "b"), c = entity(4, "c");
    const std::uint64_t kSec = 1'000'000'000ULL;
    clock.set_now_ns(kT0 + 100'000 * kSec);
    // Forty BLOCKS edges go into hub with keys 0 to 39, all at confidence 0.1. Every fifth key (0,
    // 5, ..., 35) comes from b and stays open. The other 32 come from a and are each closed 1 ns
    // after they start.
    for (int i = 0; i < 40; ++i) {
        const std::uint64_t src = i % 5 == 0 ? b : a;
        const auto key = static_cast<std::uint64_t>(i);
        add(src, hub, EdgeType::BLOCKS, key, kT0 + key * kSec, 0.1f);
        // a's edges ended long ago with low confidence: a prune takes them all.
        if (src == a) g().close_edge_by_entities(a, hub, EdgeType::BLOCKS, key, kT0 + key * kSec + 1);
    }
    // A second source into hub, a self-loop on hub and an edge from hub into c, so hub appears
    // both as a target and as a source.
    add(c, hub, EdgeType::FEEDS, 1, clock.now_ns());
    add(hub, hub, EdgeType::FEEDS, 2, clock.now_ns());
    add(hub, c, EdgeType::FEEDS, 3, clock.now_ns());
    expect_in_sources_mirror_in_edges(g());
    ASSERT_NE(g().in_source(hub, a), nullptr);
    // 32 entries, one for each a edge.
    EXPECT_EQ(g().in_source(hub, a)->edges.size(), 32u);
    EXPECT_EQ(g().in_source(c, a), nullptr);

    g().prune(clock.now_ns() - 10 * kSec);
    // The prune removes every a edge, and with them a's whole group, not just its entries.
    EXPECT_EQ(g().in_source(hub, a), nullptr);
    ASSERT_NE(g().in_source(hub, b), nullptr);
    expect_in_sources_mirror_in_edges(g());

    // One edge is added before the rebuild and one after it; both must land in the per-source
    // lists.
    add(a, hub, EdgeType::CONTENDS, 9, clock.now_ns());
    g().rebuild_indices();
    add(b, hub, EdgeType::CONTENDS, 9, clock.now_ns());
    expect_in_sources_mirror_in_edges(g());

    g().clear_all();
    EXPECT_EQ(g().in_sources(hub), nullptr);
    EXPECT_EQ(g().in_source(hub, b), nullptr);
}

// The per-type open counts must match a walk of every edge after each change
// that opens, closes or drops an edge; a second open edge of one key displaces
// the first from open_edge_by_key but both stay open, so both count.
TEST_F(TemporalGraphTest, OpenCountPerTypeMatchesAWalkThroughEveryChange) {
    // Counts the open edges of a type straight from the edge map, where end_ts 0 means open.
    auto walked = [&](EdgeType type) {
        std::uint64_t n = 0;
        for (const auto& [id, e] : g().edges) n += (e.type == type && e.end_ts == 0) ? 1 : 0;
        return n;
    };
    auto check = [&](const char* step) {
        // The four types this test uses.
        for (EdgeType t : {EdgeType::BLOCKS, EdgeType::FEEDS, EdgeType::SPAWNS, EdgeType::CONTENDS}) {
            EXPECT_EQ(g().open_edge_count(t), walked(t)) << step << " type " << static_cast<int>(t);
        }
    };
    const std::uint64_t a = entity(1, "a"), b = entity(2, "b"), c = entity(3, "c");
    add(a, b, EdgeType::BLOCKS, 1, kT0 + 1);
    add(a, b, EdgeType::BLOCKS, 1, kT0 + 2);  // same key: displaces the first in open_edge_by_key
    add(c, b, EdgeType::BLOCKS, 2, kT0 + 3);
    add(a, c, EdgeType::FEEDS, 3, kT0 + 4);
    add(a, c, EdgeType::SPAWNS, 4, kT0 + 5);  // born closed
    check("added");
    // Three: both a to b edges of key 1 and the c to b edge.
    EXPECT_EQ(g().open_edge_count(EdgeType::BLOCKS), 3u);

    // Closes the later a to b edge, the one the key indexes.
    g().close_edge_by_entities(a, b, EdgeType::BLOCKS, 1, kT0 + 6);
    g().close_edge_by_entities(a, b, EdgeType::BLOCKS, 1, kT0 + 6);  // nothing indexed under the key any more
    // Closes c to b, the only open BLOCKS 2 edge into b.
    g().close_oldest_open_edge_into(b, EdgeType::BLOCKS, 2, kT0 + 7);
    g().close_edge_by_entities(a, c, EdgeType::FEEDS, 3, 0);  // refused: an end of 0
    check("closed");
    EXPECT_EQ(g().open_edge_count(EdgeType::BLOCKS), 1u);  // the displaced one is still open

    g().rebuild_indices();
    check("rebuilt");

    CausalEdge restored = testing::make_edge(c, a, EdgeType::CONTENDS, 9, kT0 + 8);
    restored.id = 500;
    ASSERT_TRUE(g().restore_edge(restored));
    EXPECT_FALSE(g().restore_edge(restored));  // a known id changes nothing
    check("restored");

    // An open edge from an entity that died long before the cutoff leaves with the prune.
    g().max_finished_edges = 0;
    g().entities.at(c).death_ts = kT0 + 9;
    // Advancing 1000 hours with a cutoff 1 ns before now puts c's death at kT0 + 9 far before the
    // cutoff.
    clock.advance_ns(1000ULL * 3600 * 1'000'000'000ULL);
    g().prune(clock.now_ns() - 1);
    check("pruned");
    EXPECT_EQ(g().open_edge_count(EdgeType::CONTENDS), 0u);

    g().clear_all();
    check("cleared");
    EXPECT_EQ(g().open_edge_count(EdgeType::BLOCKS), 0u);
    // A value outside the four named types counts 0.
    EXPECT_EQ(g().open_edge_count(static_cast<EdgeType>(7)), 0u);
}

}  // namespace
}  // namespace velmor
