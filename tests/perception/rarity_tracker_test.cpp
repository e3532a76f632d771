// The rarity tracker over a hand-driven clock: when the formula starts to
// apply, what a lone timestamp spans, how the window is cleaned, and that
// kinds are told apart by their operation.

#include "perception/rarity_tracker.h"

#include <gtest/gtest.h>

#include "support/manual_clock.h"

namespace velmor::attention {
namespace rarity_test {

using normalization::SemanticCategory;
using normalization::UnifiedEvent;

constexpr std::uint64_t kSecond = 1'000'000'000ULL;

UnifiedEvent kind_event(SemanticCategory category, const std::string& operation) {
    UnifiedEvent event("test", event_bus::EventPriority::NORMAL);
    event.set_category(category);
    event.set_operation(operation);
    return event;
}

TEST(RarityTracker, AKindNeverRecordedIsMiddling) {
    testing::ManualClock clock;
    RarityTracker tracker(clock);
    EXPECT_FLOAT_EQ(tracker.get_rarity_score(SemanticCategory::Synchronization, "block"), 0.5f);
    EXPECT_EQ(tracker.get_observation_count(SemanticCategory::Synchronization, "block"), 0u);
}

// One event every 301 s: each record finds the previous time expired, so the
// window always holds one timestamp, the baseline stays 1/300 per second and
// the lone timestamp spans 1 s (rate 1 per second): rarity 1 / (300 + 1) once
// the kind has 100 observations, 0.5 before.
TEST(RarityTracker, TheFormulaAppliesFromTheHundredthObservationAndALoneTimestampSpansOneSecond) {
    testing::ManualClock clock;
    RarityTracker tracker(clock);
    const UnifiedEvent event = kind_event(SemanticCategory::Synchronization, "block");
    for (int i = 0; i < 99; ++i) {
        tracker.record_event(event);
        clock.advance_ns(301 * kSecond);
    }
    EXPECT_EQ(tracker.get_observation_count(SemanticCategory::Synchronization, "block"), 99u);
    EXPECT_FLOAT_EQ(tracker.get_rarity_score(SemanticCategory::Synchronization, "block"), 0.5f);

    tracker.record_event(event);
    EXPECT_EQ(tracker.get_observation_count(SemanticCategory::Synchronization, "block"), 100u);
    EXPECT_NEAR(tracker.get_rarity_score(SemanticCategory::Synchronization, "block"), 1.0f / 301.0f, 1e-6);
}

// A steady stream scores about 0.5; after a long lull the kind is rarer than
// usual (towards 1); a burst of a usually sparse kind is more frequent than
// usual (towards 0).
TEST(RarityTracker, ScoresFollowTheCurrentRateAgainstTheBaseline) {
    testing::ManualClock clock;
    RarityTracker tracker(clock);
    const UnifiedEvent event = kind_event(SemanticCategory::DataFlow, "feed");
    for (int i = 0; i < 400; ++i) {
        tracker.record_event(event);
        clock.advance_ns(3 * kSecond);
    }
    EXPECT_NEAR(tracker.get_rarity_score(SemanticCategory::DataFlow, "feed"), 0.5f, 0.01f);

    clock.advance_ns(287 * kSecond);
    tracker.record_event(event);
    EXPECT_GT(tracker.get_rarity_score(SemanticCategory::DataFlow, "feed"), 0.9f);

    RarityTracker bursty(clock);
    for (int i = 0; i < 100; ++i) {
        bursty.record_event(event);
        clock.advance_ns(301 * kSecond);
    }
    for (int i = 0; i < 20; ++i) {
        bursty.record_event(event);
        clock.advance_ns(kSecond / 100);
    }
    EXPECT_LT(bursty.get_rarity_score(SemanticCategory::DataFlow, "feed"), 0.1f);
}

// A clock stepped back leaves the newest held time before the oldest: the
// span counts as one second instead of wrapping round to centuries.
TEST(RarityTracker, ANewestTimeBeforeTheOldestSpansOneSecond) {
    testing::ManualClock clock;
    RarityTracker tracker(clock);
    const UnifiedEvent event = kind_event(SemanticCategory::Synchronization, "block");
    for (int i = 0; i < 99; ++i) {
        tracker.record_event(event);
        clock.advance_ns(301 * kSecond);
    }
    tracker.record_event(event);
    clock.set_now_ns(clock.now_ns() - 10 * kSecond);
    tracker.record_event(event);
    // Two held times a "second" apart; the baseline is 0.1 · 2/300 + 0.9 / 300.
    const double baseline = 0.1 * (2.0 / 300.0) + 0.9 * (1.0 / 300.0);
    EXPECT_NEAR(tracker.get_rarity_score(SemanticCategory::Synchronization, "block"), 1.0 / (2.0 / baseline + 1.0),
                1e-6);
}

TEST(RarityTracker, KindsDifferByOperationWithinOneCategory) {
    testing::ManualClock clock;
    RarityTracker tracker(clock);
    for (int i = 0; i < 100; ++i) {
        tracker.record_event(kind_event(SemanticCategory::Synchronization, "block"));
        clock.advance_ns(301 * kSecond);
    }
    tracker.record_event(kind_event(SemanticCategory::Synchronization, "contend"));
    EXPECT_EQ(tracker.get_observation_count(SemanticCategory::Synchronization, "block"), 100u);
    EXPECT_EQ(tracker.get_observation_count(SemanticCategory::Synchronization, "contend"), 1u);
    EXPECT_EQ(tracker.get_observation_count(SemanticCategory::DataFlow, "block"), 0u);
    EXPECT_FLOAT_EQ(tracker.get_rarity_score(SemanticCategory::Synchronization, "contend"), 0.5f);
    EXPECT_LT(tracker.get_rarity_score(SemanticCategory::Synchronization, "block"), 0.01f);
}

// The window is [now − 300 s, now]; its start floors at the epoch, so a clock
// reading less than five minutes keeps everything instead of wrapping round
// and dropping it all.
TEST(RarityTracker, CleanupKeepsTheWindowAndFloorsItsStartAtTheEpoch) {
    struct Case {
        std::uint64_t now;
        std::deque<std::uint64_t> held;
        std::size_t kept;
    };
    const Case cases[] = {
        {1000 * kSecond, {699 * kSecond, 700 * kSecond, 701 * kSecond}, 2},  // exactly 300 s old stays
        {1000 * kSecond, {1 * kSecond, 2 * kSecond}, 0},
        {10 * kSecond, {1 * kSecond, 5 * kSecond}, 2},
        {0, {0}, 1},
    };
    for (const Case& c : cases) {
        testing::ManualClock clock(c.now);
        RarityTracker tracker(clock);
        RarityTracker::TimestampRing ring;
        ring.timestamps = c.held;
        tracker.cleanup_old_timestamps(ring);
        EXPECT_EQ(ring.timestamps.size(), c.kept) << "now " << c.now;
    }
}

TEST(RarityTracker, TheBaselineStartsAtTheFirstRateAndThenSmooths) {
    testing::ManualClock clock;
    RarityTracker tracker(clock);
    RarityTracker::TimestampRing ring;
    ring.timestamps = {clock.now_ns()};
    tracker.update_ewma_baseline(ring);
    EXPECT_FLOAT_EQ(ring.ewma_baseline, 1.0f / 300.0f);

    ring.timestamps.assign(31, clock.now_ns());
    tracker.update_ewma_baseline(ring);
    EXPECT_FLOAT_EQ(ring.ewma_baseline, 0.1f * (31.0f / 300.0f) + 0.9f * (1.0f / 300.0f));
}

}  // namespace rarity_test
}  // namespace velmor::attention
