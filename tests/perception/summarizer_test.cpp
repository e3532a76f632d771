// The summarizer over a hand-driven clock and a synchronous bus: where a burst
// ends, what stopping publishes, and the sweep that bounds its keys.

#include "perception/summarizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "event_bus/event_bus.h"
#include "support/manual_clock.h"

namespace velmor::attention {
namespace summarizer_test {

using normalization::SemanticCategory;
using normalization::UnifiedEvent;

constexpr std::uint64_t kMs = 1'000'000ULL;

UnifiedEvent like_event(const std::string& actor, SemanticCategory category = SemanticCategory::Synchronization,
                        const std::string& operation = "block") {
    UnifiedEvent event("test", event_bus::EventPriority::NORMAL);
    event.set_category(category);
    event.set_operation(operation);
    normalization::Actor source;
    source.id = actor;
    event.set_source_actor(source);
    return event;
}

struct SummarizerBursts : ::testing::Test {
    SummarizerBursts() {
        subscription = bus.subscribe<SummaryEvent>([this](const SummaryEvent& e) { published.push_back(e); },
                                                   "SummaryWatcher");
    }

    testing::ManualClock clock;
    event_bus::EventBus bus;
    std::vector<SummaryEvent> published;
    std::unique_ptr<event_bus::Subscription> subscription;
};

// Offsets of like events after the first (at 0): a burst closes when an event
// comes more than 500 ms after its first, and that event opens the next one.
TEST_F(SummarizerBursts, ALikeEventMoreThanHalfASecondAfterTheFirstClosesTheBurst) {
    struct Case {
        std::vector<std::uint64_t> offsets_ms;
        bool closes;
        std::uint32_t count;
        std::uint64_t closed_at_ms;
        std::size_t left_buffered;
    };
    const Case cases[] = {
        {{0, 200, 400, 501}, true, 3, 501, 1},
        {{0, 200, 400, 500}, false, 0, 0, 4},
        {{0, 600}, true, 1, 600, 1},
    };
    for (const Case& c : cases) {
        published.clear();
        Summarizer summarizer(bus, clock);
        const std::uint64_t start = clock.now_ns();
        for (std::uint64_t offset : c.offsets_ms) {
            clock.set_now_ns(start + offset * kMs);
            summarizer.process_event(like_event("pid:7"));
        }
        const std::string label = "last offset " + std::to_string(c.offsets_ms.back());
        ASSERT_EQ(published.size(), c.closes ? 1u : 0u) << label;
        EXPECT_EQ(summarizer.buffered_count(), c.left_buffered) << label;
        if (c.closes) {
            const SummaryEvent& s = published.front();
            EXPECT_EQ(s.count, c.count) << label;
            EXPECT_EQ(s.first_ns, start) << label;
            EXPECT_EQ(s.last_ns, start + c.closed_at_ms * kMs) << label;
            EXPECT_EQ(s.actor, "pid:7");
            EXPECT_EQ(s.operation, "block");
            EXPECT_EQ(s.category, SemanticCategory::Synchronization);
            EXPECT_STREQ(s.get_type_name(), "SummaryEvent");
            EXPECT_EQ(s.source, "Summarizer");
            EXPECT_EQ(s.priority, event_bus::EventPriority::LOW);
        }
        clock.advance_ns(10'000 * kMs);  // the destructor's flush must not count for the next case
        summarizer.check_expired_windows();
        published.clear();
    }
}

// The clock stepped back behind a burst's first event: the negative age ends
// nothing (taken unsigned it would wrap round and close the burst at once).
TEST_F(SummarizerBursts, AClockSteppedBackBehindTheFirstEventJoinsTheBurst) {
    Summarizer summarizer(bus, clock);
    const std::uint64_t first = clock.now_ns();
    summarizer.process_event(like_event("pid:7"));
    clock.set_now_ns(first - 1000 * kMs);
    summarizer.process_event(like_event("pid:7"));
    summarizer.stop();
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(summarizer.buffered_count(), 2u);

    clock.set_now_ns(first + 501 * kMs);
    summarizer.stop();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].count, 2u);
    EXPECT_EQ(published[0].first_ns, first);
}

TEST_F(SummarizerBursts, EventsDifferingInCategoryActorOrOperationFormSeparateBursts) {
    Summarizer summarizer(bus, clock);
    const UnifiedEvent kinds[] = {like_event("pid:7"), like_event("pid:8"),
                                  like_event("pid:7", SemanticCategory::DataFlow),
                                  like_event("pid:7", SemanticCategory::Synchronization, "contend")};
    for (const UnifiedEvent& e : kinds) summarizer.process_event(e);
    EXPECT_EQ(summarizer.key_count(), 4u);
    clock.advance_ns(600 * kMs);
    for (const UnifiedEvent& e : kinds) summarizer.process_event(e);
    ASSERT_EQ(published.size(), 4u);
    for (const SummaryEvent& s : published) EXPECT_EQ(s.count, 1u);
}

TEST_F(SummarizerBursts, StoppingPublishesOnlyBurstsOlderThanHalfASecond) {
    struct Case {
        std::uint64_t stop_after_ms;
        std::size_t published;
    };
    for (const Case c : {Case{1000, 1}, Case{100, 0}}) {
        published.clear();
        Summarizer summarizer(bus, clock);
        summarizer.start();
        const std::uint64_t first = clock.now_ns();
        summarizer.process_event(like_event("pid:7"));
        summarizer.process_event(like_event("pid:7"));
        clock.advance_ns(c.stop_after_ms * kMs);
        summarizer.stop();
        ASSERT_EQ(published.size(), c.published) << c.stop_after_ms << " ms";
        if (c.published == 1) {
            EXPECT_EQ(published[0].count, 2u);
            EXPECT_EQ(published[0].first_ns, first);
            EXPECT_EQ(published[0].last_ns, first + c.stop_after_ms * kMs);
            EXPECT_EQ(summarizer.buffered_count(), 0u);
        } else {
            EXPECT_EQ(summarizer.buffered_count(), 2u);
        }
        published.clear();
    }
    // A young burst is discarded with the summarizer, unpublished.
    EXPECT_TRUE(published.empty());

    Summarizer idle(bus, clock);
    idle.start();
    idle.stop();
    EXPECT_TRUE(published.empty());
}

TEST_F(SummarizerBursts, DestroyingFlushesExpiredBursts) {
    {
        Summarizer summarizer(bus, clock);
        summarizer.process_event(like_event("pid:7"));
        clock.advance_ns(501 * kMs);
    }
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].count, 1u);
}

// Processes seen once would each keep a key and an event copy for ever. At
// 4,096 keys the expired bursts are closed (as stopping does) and the empty
// keys dropped; the next sweep waits until the keys left have doubled.
TEST_F(SummarizerBursts, KeysAreSweptAtTheBoundAndAgainAtEachDoubling) {
    Summarizer summarizer(bus, clock);
    int next_pid = 1;
    auto add_actors = [&](int n) {
        for (int i = 0; i < n; ++i) summarizer.process_event(like_event("pid:" + std::to_string(next_pid++)));
    };

    // All bursts young at the bound: nothing to close, nothing dropped.
    add_actors(4096);
    EXPECT_EQ(summarizer.key_count(), 4096u);
    EXPECT_TRUE(published.empty());

    // Below the doubled bound no sweep runs, though the first 4,096 have expired.
    clock.advance_ns(600 * kMs);
    add_actors(4095);
    EXPECT_EQ(summarizer.key_count(), 8191u);
    EXPECT_TRUE(published.empty());

    // At 8,192 keys the expired ones are closed and dropped; the young stay.
    add_actors(1);
    EXPECT_EQ(published.size(), 4096u);
    EXPECT_EQ(summarizer.key_count(), 4096u);
    EXPECT_EQ(summarizer.buffered_count(), 4096u);
    for (const SummaryEvent& s : published) EXPECT_EQ(s.count, 1u);

    // A like event still closes a swept survivor's burst in the usual way.
    published.clear();
    clock.advance_ns(600 * kMs);
    summarizer.process_event(like_event("pid:8192"));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].actor, "pid:8192");

    // A new process takes the place of a dropped key and is summarized as itself.
    published.clear();
    summarizer.process_event(like_event("pid:99999"));
    summarizer.process_event(like_event("pid:99999"));
    clock.advance_ns(600 * kMs);
    summarizer.process_event(like_event("pid:99999"));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].actor, "pid:99999");
    EXPECT_EQ(published[0].count, 2u);
}

TEST_F(SummarizerBursts, ASweepThatLeavesFewKeysBringsTheBoundBackToItsFloor) {
    Summarizer summarizer(bus, clock);
    int next_pid = 1;
    auto add_actors = [&](int n) {
        for (int i = 0; i < n; ++i) summarizer.process_event(like_event("pid:" + std::to_string(next_pid++)));
    };
    add_actors(4095);
    clock.advance_ns(501 * kMs);
    add_actors(1);
    EXPECT_EQ(published.size(), 4095u);
    EXPECT_EQ(summarizer.key_count(), 1u);
    EXPECT_EQ(summarizer.buffered_count(), 1u);

    // The survivor's burst expires; at 4,096 keys (not 8,192) it is closed.
    published.clear();
    clock.advance_ns(600 * kMs);
    add_actors(4095);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].actor, "pid:4096");
    EXPECT_EQ(summarizer.key_count(), 4095u);
}

}  // namespace summarizer_test
}  // namespace velmor::attention
