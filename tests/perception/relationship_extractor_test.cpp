// The extractor's answers over a driven clock: actor ids to pids, contention by
// the signed overlap of core sightings and the burst count, spawns by parent pid.
#include "perception/relationship_extractor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "graph/temporal_graph.h"
#include "normalization/unified_event.h"
#include "support/manual_clock.h"

namespace velmor::inference::extractor_test {

using normalization::SemanticCategory;
using normalization::UnifiedEvent;

// Nanoseconds in one millisecond. The manual clock is driven in nanoseconds, so every millisecond
// offset in the cases below is multiplied by this.
constexpr std::uint64_t kMs = 1'000'000ULL;

// Builds an event whose source actor id is the given text, so each case can vary how the pid is
// written. The burst count feature is added only when a value is given, which lets a nullopt case
// test an event without the feature.
UnifiedEvent make_event(SemanticCategory category, const std::string& actor_id,
                        std::optional<float> bursts = std::nullopt) {
    UnifiedEvent event("test", event_bus::EventPriority::NORMAL);
    event.set_category(category);
    normalization::Actor actor;
    actor.type = 0;
    actor.id = actor_id;
    event.set_source_actor(actor);
    if (bursts) event.add_feature("cpu_burst_count", *bursts);
    return event;
}

// The parent pid travels as a float feature and is left out when the case gives nullopt. That is
// why cases below can probe negative, NaN and out-of-range parents.
UnifiedEvent make_spawn(const std::string& actor_id, std::optional<float> parent) {
    UnifiedEvent event = make_event(SemanticCategory::ProcessSpawn, actor_id);
    if (parent) event.add_feature("parent_pid", *parent);
    return event;
}

// The graph and the extractor are both built over the same manual clock. The clock is declared
// first, so it is constructed before the members that take it.
class RelationshipExtractorTest : public ::testing::Test {
protected:
    velmor::testing::ManualClock clock;
    TemporalGraph graph{3600, 0.0f, clock, std::chrono::milliseconds(1)};
    RelationshipExtractor extractor{graph, clock};
};

// Shows how `parse_actor_pid` reads an actor id. The "pid:" prefix is optional but must match case
// exactly, and the rest is read the way an unsigned 64-bit conversion reads it. That means leading
// spaces, a sign and trailing junk after the digits are accepted, and -1 wraps round. The result
// is then cut to 32 bits, so 4294967297 = 2^32 + 1 gives 1. A value beyond 64 bits, or one with no
// digits, fails.
TEST(ParseActorPid, AcceptsWhatTheUnsignedConversionAcceptsAndLeavesThePidOnFailure) {
    struct Case {
        std::string text;
        bool ok;
        std::uint32_t pid;
    };
    const std::vector<Case> cases = {
        {"pid:1234", true, 1234},
        {"1234", true, 1234},
        {"pid:12x", true, 12},
        {"pid:  42", true, 42},
        {"pid:+7", true, 7},
        {"pid:-1", true, 0xFFFFFFFFu},             // the conversion's wrap, kept
        {"pid:4294967297", true, 1},               // truncated to 32 bits
        {"pid:18446744073709551615", true, 0xFFFFFFFFu},
        {"", false, 0},
        {"pid:", false, 0},
        {"pid:abc", false, 0},
        {"PID:5", false, 0},                       // the prefix is exact
        {"pid:18446744073709551616", false, 0},    // beyond 64 bits
        {"pid:-", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The pid starts at 777, so the failing cases prove that `parse_actor_pid` leaves its
        // output untouched.
        std::uint32_t pid = 777;
        EXPECT_EQ(parse_actor_pid(c.text, pid), c.ok);
        EXPECT_EQ(pid, c.ok ? c.pid : 777u);
    }
}

// Worked overlap for a second event d ms later, with the first entry spanning [0, 50] and the
// lookback spanning [d − 100, d]. The overlap is min(50, d) − max(0, d − 100). For d = 5 it is 5
// (below 10), for d = 140 it is 10 (contends), and for d = 141 it is 9. For d = 400 it is −250,
// which must stay negative rather than wrap to a huge unsigned span.
TEST_F(RelationshipExtractorTest, ContentionNeedsTenMillisecondsOfSignedOverlap) {
    struct Case {
        std::uint64_t apart_ms;
        bool contends;
    };
    // The first entry spans [t, t + 50 ms]; the second event looks back 100 ms.
    const std::vector<Case> cases = {{5, false}, {10, true}, {30, true}, {140, true}, {141, false}, {145, false},
                                     {400, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.apart_ms);
        velmor::testing::ManualClock case_clock;
        // Each case gets its own extractor and clock, so entries held on the core by an earlier
        // case cannot overlap this one.
        RelationshipExtractor fresh{graph, case_clock};
        // The first event finds nobody else on the core and yields nothing, but it leaves pid 10's
        // entry on core 0 for the second event to meet.
        EXPECT_TRUE(fresh.detect_contention(make_event(SemanticCategory::Synchronization, "pid:10", 5.0f)).empty());
        case_clock.advance_ns(c.apart_ms * kMs);
        const UnifiedEvent second = make_event(SemanticCategory::Synchronization, "pid:20", 5.0f);
        const auto found = fresh.detect_contention(second);
        if (!c.contends) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        // The earlier holder of the core is the source and the newcomer is the target. The
        // confidence of 0.5 comes from the newcomer's burst count of 5, and only the newcomer's
        // event id is kept as evidence.
        EXPECT_EQ(found[0].source_id, 10u);
        EXPECT_EQ(found[0].target_id, 20u);
        EXPECT_EQ(found[0].relationship_type, "CONTENDS");
        EXPECT_FLOAT_EQ(found[0].confidence, 0.5f);
        EXPECT_EQ(found[0].evidence, std::vector<std::string>{second.get_event_id()});
    }
}

// Confidence is the burst count divided by ten, capped at 0.9, so 3 gives 0.3 and 12 gives 0.9. A
// count below 3 (such as 2.9), an absent count or NaN yields no relationship at all.
TEST_F(RelationshipExtractorTest, BurstCountSetsConfidenceUpToNinePercentTenths) {
    struct Case {
        std::optional<float> bursts;
        std::optional<float> confidence;
    };
    const std::vector<Case> cases = {
        {5.0f, 0.5f}, {3.0f, 0.3f}, {2.9f, std::nullopt}, {std::nullopt, std::nullopt}, {12.0f, 0.9f},
        {std::nanf(""), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bursts ? std::to_string(*c.bursts) : "absent");
        velmor::testing::ManualClock case_clock;
        RelationshipExtractor fresh{graph, case_clock};
        // The holder carries no burst count, so only the newcomer's count decides the outcome.
        fresh.detect_contention(make_event(SemanticCategory::Synchronization, "pid:10"));
        case_clock.advance_ns(30 * kMs);
        const auto found = fresh.detect_contention(make_event(SemanticCategory::Synchronization, "pid:20", c.bursts));
        if (!c.confidence) {
            EXPECT_TRUE(found.empty());
        } else {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_FLOAT_EQ(found[0].confidence, *c.confidence);
        }
        // Contending or not, the event holds the core from now on.
        EXPECT_EQ(fresh.core_entry_count(0), 2u);
    }
}

// Pid 10 holds the core at 0, 10 and 30 ms, and its third event meets only its own entries, so it
// yields nothing. Pid 20 at 50 ms then overlaps these three entries by 50, 40 and 20 ms. Each is
// at least 10 ms, so each entry gives its own relationship.
TEST_F(RelationshipExtractorTest, OwnEntriesNeverContendAndEachEntryOfAnotherProcessCounts) {
    extractor.detect_contention(make_event(SemanticCategory::Synchronization, "pid:10", 5.0f));
    clock.advance_ns(10 * kMs);
    extractor.detect_contention(make_event(SemanticCategory::Synchronization, "pid:10", 5.0f));
    clock.advance_ns(20 * kMs);
    EXPECT_TRUE(extractor.detect_contention(make_event(SemanticCategory::Synchronization, "pid:10", 5.0f)).empty());
    clock.advance_ns(20 * kMs);
    const auto found = extractor.detect_contention(make_event(SemanticCategory::Synchronization, "pid:20", 5.0f));
    ASSERT_EQ(found.size(), 3u);
    for (const auto& rel : found) {
        EXPECT_EQ(rel.source_id, 10u);
        EXPECT_EQ(rel.target_id, 20u);
    }
}

// An actor id that fails to parse (including "process", which has no digits) leaves nothing on the
// core. The same holds for events outside the synchronization category.
TEST_F(RelationshipExtractorTest, UnparsableActorOrOtherCategoryRecordsNothing) {
    for (const std::string id : {"", "pid:", "pid:abc", "process"}) {
        EXPECT_TRUE(extractor.detect_contention(make_event(SemanticCategory::Synchronization, id, 5.0f)).empty());
    }
    EXPECT_TRUE(extractor.detect_contention(make_event(SemanticCategory::DataFlow, "pid:10", 5.0f)).empty());
    EXPECT_TRUE(extractor.detect_contention(make_spawn("pid:10", 1.0f)).empty());
    EXPECT_EQ(extractor.core_entry_count(0), 0u);
}

// The core is read from the "cpu_core" metadata only when that value is stored as a
// `std::uint32_t`. An int value is treated as absent, so that event falls back to core 0.
TEST_F(RelationshipExtractorTest, CoreComesFromUnsignedMetadataOnly) {
    UnifiedEvent on_core_5 = make_event(SemanticCategory::Synchronization, "pid:10");
    on_core_5.set_metadata("cpu_core", std::uint32_t{5});
    extractor.detect_contention(on_core_5);
    UnifiedEvent signed_core = make_event(SemanticCategory::Synchronization, "pid:11");
    signed_core.set_metadata("cpu_core", 6);  // an int, not a u32: counts as absent
    extractor.detect_contention(signed_core);
    EXPECT_EQ(extractor.core_entry_count(5), 1u);
    EXPECT_EQ(extractor.core_entry_count(6), 0u);
    EXPECT_EQ(extractor.core_entry_count(0), 1u);

    // Contention is per core: pid 20 on core 0 does not see pid 10 on core 5.
    clock.advance_ns(30 * kMs);
    const auto found = extractor.detect_contention(make_event(SemanticCategory::Synchronization, "pid:20", 5.0f));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].source_id, 11u);
}

// Entries leave once they ended more than a second before the handling time. Pid 1 spans [t, t +
// 50]: at t + 1000 it ended 950 ms ago and stays, while at t + 1100 it ended 1,050 ms ago and
// leaves. After the clock steps back, pid 5's entry at t sits behind pid 4's. At t + 10500 the
// entry of pid 5 ended 10.45 s ago and is removed, while the entry of pid 4, which ended 450 ms
// ago, stays. So every held entry is checked, not only the ones at the front.
TEST_F(RelationshipExtractorTest, EntriesEndedOverASecondAgoLeaveEvenAfterTheClockSteppedBack) {
    const std::uint64_t t = clock.now_ns();
    extractor.detect_contention(make_event(SemanticCategory::Synchronization, "pid:1"));
    clock.advance_ns(1000 * kMs);
    extractor.detect_contention(make_event(SemanticCategory::Synchronization, "pid:2"));
    EXPECT_EQ(extractor.core_entry_count(0), 2u);  // the first ended 950 ms ago
    clock.advance_ns(100 * kMs);
    extractor.detect_contention(make_event(SemanticCategory::Synchronization, "pid:3"));
    EXPECT_EQ(extractor.core_entry_count(0), 2u);  // the first ended 1,050 ms ago

    // Stepped back: an entry now sits behind newer ones and must still leave
    // once it has ended over a second before the handling time.
    clock.set_now_ns(t + 10'000 * kMs);
    extractor.detect_contention(make_event(SemanticCategory::Synchronization, "pid:4"));  // 2 and 3 leave
    clock.set_now_ns(t);
    extractor.detect_contention(make_event(SemanticCategory::Synchronization, "pid:5"));
    EXPECT_EQ(extractor.core_entry_count(0), 2u);
    clock.set_now_ns(t + 10'500 * kMs);
    extractor.detect_contention(make_event(SemanticCategory::Synchronization, "pid:6"));
    EXPECT_EQ(extractor.core_entry_count(0), 2u);  // 4 and 6; 5 ended 10.45 s ago
}

// A spawn yields one SPAWNS relationship from parent to child, with confidence 0.8. It yields none
// when the parent is absent, zero, the child itself, negative, NaN or beyond 32 bits, or when the
// child's actor id fails to parse.
TEST_F(RelationshipExtractorTest, SpawnNamesAParentOtherThanZeroAndItself) {
    struct Case {
        std::string actor;
        std::optional<float> parent;
        std::optional<std::uint64_t> source;
    };
    const std::vector<Case> cases = {
        {"pid:500", 1.0f, 1},
        {"pid:500", 4321.0f, 4321},
        {"pid:500", 0.0f, std::nullopt},
        {"pid:500", 500.0f, std::nullopt},
        {"pid:500", std::nullopt, std::nullopt},
        {"pid:500", -3.0f, std::nullopt},
        {"pid:500", std::nanf(""), std::nullopt},
        {"pid:500", 1e12f, std::nullopt},
        {"pid:abc", 1.0f, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.actor + " parent " + (c.parent ? std::to_string(*c.parent) : "absent"));
        const UnifiedEvent event = make_spawn(c.actor, c.parent);
        const auto found = extractor.detect_spawns(event);
        if (!c.source) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].source_id, *c.source);
        EXPECT_EQ(found[0].target_id, 500u);
        EXPECT_EQ(found[0].relationship_type, "SPAWNS");
        EXPECT_FLOAT_EQ(found[0].confidence, 0.8f);
        EXPECT_EQ(found[0].evidence, std::vector<std::string>{event.get_event_id()});
    }
}

// `extract` routes by category. A synchronization event carrying a parent pid gives only CONTENDS,
// and a spawn carrying bursts gives only SPAWNS. The spawn is not held on the core either, which
// is why the count stays at 2.
TEST_F(RelationshipExtractorTest, ExtractGivesContentionThenSpawnsAndNeverCrossesCategories) {
    // A synchronization event with a parent feature gives no spawn.
    extractor.extract(make_event(SemanticCategory::Synchronization, "pid:10"));
    clock.advance_ns(30 * kMs);
    UnifiedEvent sync = make_event(SemanticCategory::Synchronization, "pid:20", 5.0f);
    sync.add_feature("parent_pid", 1.0f);
    const auto from_sync = extractor.extract(sync);
    ASSERT_EQ(from_sync.size(), 1u);
    EXPECT_EQ(from_sync[0].relationship_type, "CONTENDS");

    // A spawn with bursts, right after contenders, gives no contention.
    UnifiedEvent spawn = make_spawn("pid:30", 1.0f);
    spawn.add_feature("cpu_burst_count", 9.0f);
    const auto from_spawn = extractor.extract(spawn);
    ASSERT_EQ(from_spawn.size(), 1u);
    EXPECT_EQ(from_spawn[0].relationship_type, "SPAWNS");
    EXPECT_EQ(extractor.core_entry_count(0), 2u);
}

}  // namespace velmor::inference::extractor_test
