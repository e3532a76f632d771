// The recognizer's five-second pair windows, its once-only reports, the hash
// and name of a pattern, and the bounds of its two tables.
#include "perception/pattern_recognizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "normalization/unified_event.h"
#include "support/manual_clock.h"

namespace velmor::inference::recognizer_test {

using normalization::SemanticCategory;
using normalization::UnifiedEvent;

// Nanoseconds per millisecond and per second, the clock's units.
constexpr std::uint64_t kMs = 1'000'000ULL;
constexpr std::uint64_t kSec = 1'000'000'000ULL;

// Builds an event of one category whose actors carry ids alone; the recognizer reads pids from
// "pid:N" ids.
UnifiedEvent make_event(SemanticCategory category, const std::string& source, const std::string& target) {
    UnifiedEvent event("test", event_bus::EventPriority::NORMAL);
    event.set_category(category);
    normalization::Actor from;
    from.id = source;
    event.set_source_actor(from);
    normalization::Actor to;
    to.id = target;
    event.set_target_actor(to);
    return event;
}

class PatternRecognizerTest : public ::testing::Test {
protected:
    // Processes one event at the current clock time, then advances the clock, so the advance
    // separates this event from the next.
    std::vector<DetectedPattern> feed(SemanticCategory category, const std::string& source,
                                      const std::string& target, std::uint64_t then_advance_ns = 0) {
        auto found = recognizer.process_event(make_event(category, source, target));
        clock.advance_ns(then_advance_ns);
        return found;
    }

    velmor::testing::ManualClock clock;
    PatternRecognizer recognizer{clock};
};

TEST(StructuralHash, IsFnv1aOverThreeWholeWordsAndNamedInBareLowerHex) {
    // Values worked out apart from this code, with 64-bit wrap-around.
    EXPECT_EQ(compute_structural_hash(100, 200, EdgeType::SPAWNS), 0xcccb3818f63ef159ULL);
    EXPECT_EQ(compute_structural_hash(0, 0, EdgeType::BLOCKS), 0xd94d12186c0f2fb7ULL);
    // Swapping source and target changes the hash, so direction counts.
    EXPECT_NE(compute_structural_hash(100, 200, EdgeType::SPAWNS), compute_structural_hash(200, 100, EdgeType::SPAWNS));

    // Lower-case hex after "pattern_" with no leading zeros, so 0 prints as a single 0.
    EXPECT_EQ(pattern_name_from_hash(0x00ab12), "pattern_ab12");
    EXPECT_EQ(pattern_name_from_hash(0), "pattern_0");
    EXPECT_EQ(pattern_name_from_hash(0xFFFFFFFFFFFFFFFFULL), "pattern_ffffffffffffffff");
}

TEST_F(PatternRecognizerTest, ThreeWithinFiveSecondsReportOnceForTheEngineLife) {
    // Events at 0, 900 ms and 1,800 ms all fall in one five-second window, so the third reports.
    EXPECT_TRUE(feed(SemanticCategory::ProcessSpawn, "pid:100", "pid:200", 900 * kMs).empty());
    EXPECT_TRUE(feed(SemanticCategory::ProcessSpawn, "pid:100", "pid:200", 900 * kMs).empty());
    const auto found = feed(SemanticCategory::ProcessSpawn, "pid:100", "pid:200");
    ASSERT_EQ(found.size(), 1u);
    const std::uint64_t hash = compute_structural_hash(100, 200, EdgeType::SPAWNS);
    EXPECT_EQ(found[0].structural_hash, hash);
    EXPECT_EQ(found[0].name, pattern_name_from_hash(hash));
    EXPECT_EQ(found[0].occurrence_count, 3u);
    std::vector<std::uint64_t> pids = found[0].pids;
    // Sorted first, since the order of the two pids isn't checked.
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<std::uint64_t>{100, 200}));

    // A fourth event finds the hash already reported.
    EXPECT_TRUE(feed(SemanticCategory::ProcessSpawn, "pid:100", "pid:200").empty());
    // Even after the window has emptied and filled again.
    clock.advance_ns(10 * kSec);
    // Three more events ten seconds on fill a new window, yet the hash is still remembered, so
    // nothing reports.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(feed(SemanticCategory::ProcessSpawn, "pid:100", "pid:200").empty());
    EXPECT_EQ(recognizer.reported_count(), 1u);
}

TEST_F(PatternRecognizerTest, WindowKeepsAnEntryExactlyFiveSecondsOld) {
    struct Case {
        std::uint64_t step_ns;
        bool reported;
    };
    // Events at 0, step and 2 * step: a step of 2,500 ms puts the first exactly five seconds
    // before the third, still in the window; one nanosecond more, or 3 s, drops it and leaves two.
    const std::vector<Case> cases = {{2500 * kMs, true}, {2500 * kMs + 1, false}, {3 * kSec, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step_ns);
        // A new recognizer per case on the shared clock; the clock keeps running across cases, but
        // only the gaps matter.
        PatternRecognizer fresh{clock};
        fresh.process_event(make_event(SemanticCategory::DataFlow, "pid:7", "pid:8"));
        clock.advance_ns(c.step_ns);
        fresh.process_event(make_event(SemanticCategory::DataFlow, "pid:7", "pid:8"));
        clock.advance_ns(c.step_ns);
        EXPECT_EQ(fresh.process_event(make_event(SemanticCategory::DataFlow, "pid:7", "pid:8")).size(),
                  c.reported ? 1u : 0u);
    }
}

TEST_F(PatternRecognizerTest, KindsAreCountedApart) {
    feed(SemanticCategory::Synchronization, "pid:1", "pid:2");
    feed(SemanticCategory::Synchronization, "pid:1", "pid:2");
    feed(SemanticCategory::DataFlow, "pid:1", "pid:2");
    // Two DataFlow events don't report, since the two Synchronization events before them count
    // apart.
    EXPECT_TRUE(feed(SemanticCategory::DataFlow, "pid:1", "pid:2").empty());
    // The third Synchronization event reports with the BLOCKS hash and a count of three.
    const auto found = feed(SemanticCategory::Synchronization, "pid:1", "pid:2");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].structural_hash, compute_structural_hash(1, 2, EdgeType::BLOCKS));
    EXPECT_EQ(found[0].occurrence_count, 3u);

    // The reverse direction is another pair.
    feed(SemanticCategory::DataFlow, "pid:2", "pid:1");
    EXPECT_TRUE(feed(SemanticCategory::DataFlow, "pid:2", "pid:1").empty());
    const auto feeds = feed(SemanticCategory::DataFlow, "pid:1", "pid:2");
    ASSERT_EQ(feeds.size(), 1u);
    EXPECT_EQ(feeds[0].structural_hash, compute_structural_hash(1, 2, EdgeType::FEEDS));
}

TEST_F(PatternRecognizerTest, ABusyPairKeepsItsCountsThroughLongRuns) {
    // Twenty seconds of feeds every 100 ms: entries leave the front many times over.
    for (int i = 0; i < 200; ++i) feed(SemanticCategory::DataFlow, "pid:3", "pid:4", 100 * kMs);
    // One report in twenty seconds, though the window refilled many times.
    EXPECT_EQ(recognizer.reported_count(), 1u);
    feed(SemanticCategory::Synchronization, "pid:3", "pid:4");
    EXPECT_TRUE(feed(SemanticCategory::Synchronization, "pid:3", "pid:4").empty());
    // The pair's Synchronization count starts clean and reports at its third event.
    const auto found = feed(SemanticCategory::Synchronization, "pid:3", "pid:4");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].structural_hash, compute_structural_hash(3, 4, EdgeType::BLOCKS));
    EXPECT_EQ(found[0].occurrence_count, 3u);
}

TEST_F(PatternRecognizerTest, UnparsableTargetIsTheSourceItself) {
    // An empty target, pid 0 and a non-numeric pid all fall back to the source, so these three
    // events share the pair 9 to 9.
    feed(SemanticCategory::DataFlow, "pid:9", "");
    feed(SemanticCategory::DataFlow, "pid:9", "pid:0");
    const auto found = feed(SemanticCategory::DataFlow, "pid:9", "pid:x");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].structural_hash, compute_structural_hash(9, 9, EdgeType::FEEDS));
    // The pid list holds 9 once.
    EXPECT_EQ(found[0].pids, std::vector<std::uint64_t>{9});
    EXPECT_EQ(recognizer.pair_count(), 1u);
}

TEST_F(PatternRecognizerTest, IgnoresOtherCategoriesAndSourcesWithoutAPid) {
    // Three rounds, enough to report if any of these counted; other categories and sources that
    // give no pid (0, non-numeric, empty) add nothing.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(feed(SemanticCategory::ProcessExit, "pid:1", "pid:2").empty());
        EXPECT_TRUE(feed(SemanticCategory::ResourceAccess, "pid:1", "pid:2").empty());
        EXPECT_TRUE(feed(normalization::kNoCategory, "pid:1", "pid:2").empty());
        EXPECT_TRUE(feed(SemanticCategory::ProcessSpawn, "pid:0", "pid:2").empty());
        EXPECT_TRUE(feed(SemanticCategory::ProcessSpawn, "pid:abc", "pid:2").empty());
        EXPECT_TRUE(feed(SemanticCategory::ProcessSpawn, "", "pid:2").empty());
    }
    // No pair entry was created at all.
    EXPECT_EQ(recognizer.pair_count(), 0u);
}

TEST_F(PatternRecognizerTest, QuietPairsAreSweptAtEachDoublingWithoutChangingAnAnswer) {
    // Ids from 10,001 up, clear of pids 1 and 2.
    auto pair = [](std::uint32_t i) { return std::string("pid:") + std::to_string(10'000 + i); };
    // kFirstPairSweep - 2 pairs from pid 1, all at time 0.
    for (std::uint32_t i = 1; i < PatternRecognizer::kFirstPairSweep - 1; ++i) {
        feed(SemanticCategory::DataFlow, "pid:1", pair(i));
    }
    // A pair two events into a pattern, which a sweep must keep while it is live.
    clock.advance_ns(1 * kSec);
    // At 1 s two events on the pair 1 to 2 bring the table to kFirstPairSweep - 1 pairs.
    feed(SemanticCategory::ProcessSpawn, "pid:1", "pid:2");
    feed(SemanticCategory::ProcessSpawn, "pid:1", "pid:2");
    clock.advance_ns(4 * kSec);
    ASSERT_EQ(recognizer.pair_count(), PatternRecognizer::kFirstPairSweep - 1);

    // Exactly five seconds old is still in a window: nothing leaves.
    feed(SemanticCategory::DataFlow, "pid:1", pair(PatternRecognizer::kFirstPairSweep - 1));
    EXPECT_EQ(recognizer.pair_count(), PatternRecognizer::kFirstPairSweep);

    // Past five seconds the old pairs could answer nothing more, but the next
    // sweep waits for twice as many.
    clock.advance_ns(1);
    // Up to 2 * kFirstPairSweep - 1 pairs with no sweep, although the time-0 pairs are now stale.
    for (std::uint32_t i = PatternRecognizer::kFirstPairSweep; i < 2 * PatternRecognizer::kFirstPairSweep - 1; ++i) {
        feed(SemanticCategory::DataFlow, "pid:1", pair(i));
    }
    EXPECT_EQ(recognizer.pair_count(), 2 * PatternRecognizer::kFirstPairSweep - 1);
    // The 2 * kFirstPairSweep-th pair triggers the next sweep, which drops the kFirstPairSweep - 2
    // pairs from time 0.
    feed(SemanticCategory::DataFlow, "pid:1", pair(2 * PatternRecognizer::kFirstPairSweep - 1));
    // Left: the pair one second younger, the one added at five seconds, and
    // the 4,096 added after it.
    EXPECT_EQ(recognizer.pair_count(), PatternRecognizer::kFirstPairSweep + 2);

    // The pair's first event, at 1 s, is 4 s and 1 ns old, so this third one reports: the sweep
    // kept its window whole.
    const auto found = feed(SemanticCategory::ProcessSpawn, "pid:1", "pid:2");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].occurrence_count, 3u);
}

TEST_F(PatternRecognizerTest, ReportedHashesAreCappedOldestForgottenFirst) {
    // One more report than the reported table holds.
    const std::uint32_t total = PatternRecognizer::kMaxReported + 1;
    // Reused for every report; only the source actor changes, the target staying pid 1.
    UnifiedEvent event = make_event(SemanticCategory::ProcessSpawn, "", "pid:1");
    auto report = [&](std::uint32_t source) {
        normalization::Actor actor;
        actor.id = "pid:" + std::to_string(source);
        event.set_source_actor(actor);
        std::size_t found = 0;
        // Three events at one clock time, enough to report a pair not yet reported.
        for (int i = 0; i < 3; ++i) found += recognizer.process_event(event).size();
        return found;
    };
    for (std::uint32_t source = 2; source < total + 2; ++source) {
        ASSERT_EQ(report(source), 1u);
        // Keep the pair table small: each thousand pairs goes quiet.
        if (source % 1000 == 0) clock.advance_ns(6 * kSec);
    }
    EXPECT_EQ(recognizer.reported_count(), PatternRecognizer::kMaxReported);
    // Advancing six seconds every thousand sources let sweeps drop the quiet pairs along the way.
    EXPECT_LT(recognizer.pair_count(), 3 * PatternRecognizer::kFirstPairSweep);

    // Every window has emptied, so each report below counts its three events anew.
    clock.advance_ns(6 * kSec);
    EXPECT_EQ(report(3), 0u);  // the second reported is still remembered
    EXPECT_EQ(report(2), 1u);  // the first was forgotten and counts again
    EXPECT_EQ(recognizer.reported_count(), PatternRecognizer::kMaxReported);
    EXPECT_EQ(report(3), 1u);  // reporting the first again pushed the second out
}

}  // namespace velmor::inference::recognizer_test
