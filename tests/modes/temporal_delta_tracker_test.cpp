// The delta tracker's comparison over an injected clock: when it has nothing
// to say, the strict thresholds, started and stopped applications, the order of
// changes, which earlier snapshot a window picks, and the per-application
// grouping of process records.

#include "modes/temporal_delta_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/proc_stats.h"
#include "support/manual_clock.h"

namespace velmor {
namespace {

constexpr std::uint64_t kHourMs = 3'600'000;
constexpr std::uint64_t kNsPerMs = 1'000'000;

class TrackerTest : public ::testing::Test {
protected:
    // Sets the clock to an absolute time given in milliseconds.
    void at_ms(std::uint64_t ms) { clock.set_now_ns(ms * kNsPerMs); }

    // The clock starts at a fixed millisecond time, held in nanoseconds, so recorded snapshots
    // have nonzero times distinct from the empty result's zeros.
    testing::ManualClock clock{1'700'000'000'000ULL * kNsPerMs};
    TemporalDeltaTracker tracker{clock};
};

// The result when there is nothing to compare: zero times, no changes and zero counts.
void expect_empty(const TemporalDelta& d) {
    EXPECT_EQ(d.from_ms, 0u);
    EXPECT_EQ(d.to_ms, 0u);
    EXPECT_TRUE(d.changes.empty());
    EXPECT_EQ(d.apps_before, 0u);
    EXPECT_EQ(d.apps_after, 0u);
}

// The result is empty when fewer than two snapshots exist or when the newest is not strictly
// younger than now minus the window. Asked at 30 s plus an hour, the newest sits exactly on the
// boundary and still gives nothing.
TEST_F(TrackerTest, NothingToCompareGivesTheEmptyResult) {
    const std::uint64_t t0 = 1'700'000'000'000ULL;
    struct Case {
        const char* name;
        std::vector<std::uint64_t> record_at_ms;
        std::uint64_t ask_at_ms;
    } cases[] = {
        {"no snapshot", {}, t0},
        {"one snapshot", {t0}, t0},
        {"newest exactly at the boundary", {t0, t0 + 30'000}, t0 + 30'000 + kHourMs},
        {"newest older than the window", {t0, t0 + 30'000}, t0 + 30'000 + 5 * kHourMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own tracker on the shared clock.
        TemporalDeltaTracker t{clock};
        for (std::uint64_t ms : c.record_at_ms) {
            at_ms(ms);
            t.record_snapshot({{"vim", 1.0, 10.0, 1}});
        }
        at_ms(c.ask_at_ms);
        expect_empty(t.compute_delta(kHourMs));
        // Comparing never drops snapshots.
        EXPECT_EQ(t.snapshot_count(), c.record_at_ms.size());
    }
}

// A change is listed only when CPU moves by more than 0.5 points or memory by more than 10 MB, in
// either direction; 10.4 and 205 stay under both.
TEST_F(TrackerTest, ChangesMustExceedTheThresholds) {
    struct Case {
        double cpu_before, cpu_after, memory_before, memory_after;
        bool listed;
    } cases[] = {
        {10.0, 10.4, 200.0, 205.0, false},
        {10.0, 10.5, 200.0, 200.0, false},  // exactly 0.5: strict
        {10.0, 10.6, 200.0, 200.0, true},
        {10.0, 9.4, 200.0, 200.0, true},
        {10.0, 10.0, 200.0, 210.0, false},  // exactly 10 MB: strict
        {10.0, 10.0, 200.0, 210.5, true},
        {10.0, 10.0, 200.0, 189.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<double>{c.cpu_before, c.cpu_after, c.memory_before,
                                                                c.memory_after}));
        TemporalDeltaTracker t{clock};
        t.record_snapshot({{"make", c.cpu_before, c.memory_before, 1}});
        // 30 s later, well within the hour window.
        clock.advance_ns(30'000 * kNsPerMs);
        t.record_snapshot({{"make", c.cpu_after, c.memory_after, 1}});
        TemporalDelta d = t.compute_delta(kHourMs);
        ASSERT_EQ(d.changes.size(), c.listed ? 1u : 0u);
        if (!c.listed) continue;
        const AppDelta& a = d.changes[0];
        EXPECT_EQ(a.name, "make");
        EXPECT_DOUBLE_EQ(a.cpu_before, c.cpu_before);
        EXPECT_DOUBLE_EQ(a.cpu_after, c.cpu_after);
        EXPECT_DOUBLE_EQ(a.memory_before, c.memory_before);
        EXPECT_DOUBLE_EQ(a.memory_after, c.memory_after);
        EXPECT_FALSE(a.started);
        EXPECT_FALSE(a.stopped);
    }
}

// Changes are ordered by a key of the CPU change in points plus the memory change in MB over 100,
// largest first. B stopping gives 3 + 20/100 = 3.2, A gives 2.0, E gives 150/100 = 1.5 and D gives
// 0.
TEST_F(TrackerTest, StartedStoppedAndChangedAppsLargestFirst) {
    const std::uint64_t t0 = 1'700'000'000'000ULL;
    at_ms(t0);
    tracker.record_snapshot({
        {"A", 5.0, 100.0, 1},
        {"B", 3.0, 20.0, 2},  // stops: key 3.2
        {"C", 1.0, 1.0, 1},   // listed twice: the last entry counts
        {"E", 1.0, 100.0, 1},
        {"C", 4.0, 40.0, 1},
    });
    at_ms(t0 + 30'000);
    tracker.record_snapshot({
        {"D", 0.0, 0.0, 1},    // started with nothing measurable: still listed
        {"E", 1.0, 250.0, 1},  // 150 MB: key 1.5
        {"C", 4.0, 40.0, 1},
        {"A", 7.0, 100.0, 1},  // 2 points: key 2.0, above the 150 MB
    });
    // C's last entry before, 4.0 and 40, equals its entry after, so C is not listed; apps_before
    // counts all five entries, the duplicate included.
    TemporalDelta d = tracker.compute_delta(kHourMs);
    EXPECT_EQ(d.from_ms, t0);
    EXPECT_EQ(d.to_ms, t0 + 30'000);
    EXPECT_EQ(d.apps_before, 5u);
    EXPECT_EQ(d.apps_after, 4u);

    struct Want {
        const char* name;
        double cpu_before, cpu_after, memory_before, memory_after;
        bool started, stopped;
    } want[] = {
        {"B", 3.0, 0.0, 20.0, 0.0, false, true},
        {"A", 5.0, 7.0, 100.0, 100.0, false, false},
        {"E", 1.0, 1.0, 100.0, 250.0, false, false},
        {"D", 0.0, 0.0, 0.0, 0.0, true, false},
    };
    ASSERT_EQ(d.changes.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].name);
        const AppDelta& a = d.changes[i];
        EXPECT_EQ(a.name, want[i].name);
        EXPECT_DOUBLE_EQ(a.cpu_before, want[i].cpu_before);
        EXPECT_DOUBLE_EQ(a.cpu_after, want[i].cpu_after);
        EXPECT_DOUBLE_EQ(a.memory_before, want[i].memory_before);
        EXPECT_DOUBLE_EQ(a.memory_after, want[i].memory_after);
        EXPECT_EQ(a.started, want[i].started);
        EXPECT_EQ(a.stopped, want[i].stopped);
    }
}

// The earlier snapshot is the newest kept one at or before now minus the hour, or else the oldest
// kept; cpu_before carries the chosen snapshot's index.
TEST_F(TrackerTest, TheWindowPicksTheEarlierSnapshot) {
    struct Case {
        const char* name;
        std::uint64_t start_ms;
        std::uint64_t interval_ms;
        std::size_t recorded;
        std::uint64_t want_from_offset_ms;  // after start_ms
    } cases[] = {
        // 90 minutes at 30 s: the oldest kept is younger than the boundary, so it is the one.
        {"every 30 s", 1'700'000'000'000ULL, 30'000, 180, 60 * 30'000},
        // At 40 s the kept history spans more than the hour: the newest at or
        // before the boundary, here exactly on it.
        {"every 40 s", 1'700'000'000'000ULL, 40'000, 135, 44 * 40'000},
        // A window reaching back before the epoch: every snapshot is younger.
        {"window before the epoch", 1'000, 30'000, 3, 0},
    };
    // At 30 s the newest is at 179 × 30 s and the boundary at 59 × 30 s, while the oldest kept is
    // index 60, so index 60 is chosen. At 40 s the boundary is (134 − 90) × 40 s, which is index
    // 44.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporalDeltaTracker t{clock};
        for (std::size_t k = 0; k < c.recorded; ++k) {
            at_ms(c.start_ms + k * c.interval_ms);
            t.record_snapshot({{"vim", static_cast<double>(k), 10.0, 1}});
        }
        // Recording past kMaxSnapshots drops the oldest snapshots.
        EXPECT_EQ(t.snapshot_count(), std::min<std::size_t>(c.recorded, TemporalDeltaTracker::kMaxSnapshots));
        TemporalDelta d = t.compute_delta(kHourMs);
        EXPECT_EQ(d.from_ms, c.start_ms + c.want_from_offset_ms);
        // to_ms is the newest snapshot's time.
        EXPECT_EQ(d.to_ms, c.start_ms + (c.recorded - 1) * c.interval_ms);
        ASSERT_EQ(d.changes.size(), 1u);
        EXPECT_DOUBLE_EQ(d.changes[0].cpu_before, static_cast<double>(c.want_from_offset_ms / c.interval_ms));
    }
}

TEST_F(TrackerTest, ClearForgetsTheHistory) {
    tracker.record_snapshot({{"vim", 1.0, 10.0, 1}});
    clock.advance_ns(30'000 * kNsPerMs);
    tracker.record_snapshot({{"make", 1.0, 10.0, 1}});
    // vim stops and make starts, so there are two changes before the clear.
    ASSERT_EQ(tracker.compute_delta(kHourMs).changes.size(), 2u);
    tracker.clear();
    EXPECT_EQ(tracker.snapshot_count(), 0u);
    expect_empty(tracker.compute_delta(kHourMs));
}

// A found process record with only name, CPU and memory set.
darwin::ProcStats proc(const char* name, double cpu, double memory) {
    darwin::ProcStats p;
    p.found = true;
    p.name = name;
    p.cpu_percent = cpu;
    p.memory_mb = memory;
    return p;
}

// Groups merge names that are equal under ASCII case folding, keep the first spelling and the
// first-seen order, and sum CPU and memory. Code is 1.5 + 2.0 + 0.5 = 4.0 points and 100 + 50.5 +
// 10 = 160.5 MB over three processes.
TEST(ApplicationGrouping, NamesEqualIgnoringAsciiCaseShareOneGroup) {
    std::vector<AppSnapshot> groups = group_by_application({
        proc("Code", 1.5, 100.0),
        proc("vim", 3.0, 5.0),
        proc("code", 2.0, 50.5),
        proc("\xC3\x89lan", 1.0, 1.0),  // "Élan": bytes outside ASCII are compared as they are
        proc("CODE", 0.5, 10.0),
        proc("\xC3\xA9lan", 1.0, 1.0),  // "élan"
    });
    struct Want {
        const char* name;
        double cpu, memory;
        std::uint32_t count;
    } want[] = {
        {"Code", 4.0, 160.5, 3},
        {"vim", 3.0, 5.0, 1},
        {"\xC3\x89lan", 1.0, 1.0, 1},
        {"\xC3\xA9lan", 1.0, 1.0, 1},
    };
    ASSERT_EQ(groups.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(groups[i].name, want[i].name);
        EXPECT_DOUBLE_EQ(groups[i].cpu, want[i].cpu);
        EXPECT_DOUBLE_EQ(groups[i].memory, want[i].memory);
        EXPECT_EQ(groups[i].process_count, want[i].count);
    }
    // No records give no groups.
    EXPECT_TRUE(group_by_application({}).empty());
}

// Each call groups its records and records one snapshot. make and Make become one make at 3.0 and
// 15.0, and the empty second call makes it stopped.
TEST(ApplicationGrouping, RecordsOneSnapshotOfTheGroups) {
    testing::ManualClock clock;
    TemporalDeltaTracker tracker{clock};
    record_application_snapshot(tracker, {proc("make", 1.0, 10.0), proc("Make", 2.0, 5.0)});
    clock.advance_ns(30'000 * kNsPerMs);
    record_application_snapshot(tracker, {});
    TemporalDelta d = tracker.compute_delta(kHourMs);
    ASSERT_EQ(d.changes.size(), 1u);
    EXPECT_EQ(d.changes[0].name, "make");
    EXPECT_TRUE(d.changes[0].stopped);
    EXPECT_DOUBLE_EQ(d.changes[0].cpu_before, 3.0);
    EXPECT_DOUBLE_EQ(d.changes[0].memory_before, 15.0);
    EXPECT_EQ(d.apps_before, 1u);
    EXPECT_EQ(d.apps_after, 0u);
}

}  // namespace
}  // namespace velmor
