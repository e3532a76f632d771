// The attention priority table and queue: highest first without disturbing
// the queue, marking processed, and the backlog alarm at its threshold.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "event_bus/event_bus.h"
#include "perception/attention_engine.h"
#include "perception/attention_events.h"
#include "support/manual_clock.h"

namespace velmor::attention {
namespace {

using velmor::testing::ManualClock;

struct AttentionPriorities : ::testing::Test {
    ManualClock clock;
    event_bus::EventBus bus;
    AttentionEngine engine{bus, clock};
    // The bus delivers on the publishing thread, and the concurrency test
    // publishes from several.
    std::mutex events_mutex;
    std::vector<std::uint64_t> processed_ids;
    std::vector<std::uint64_t> processed_times;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> backlogs;
    std::unique_ptr<event_bus::Subscription> processed_sub = bus.subscribe<AttentionProcessedEvent>(
        [this](const AttentionProcessedEvent& e) {
            std::lock_guard<std::mutex> lock(events_mutex);
            processed_ids.push_back(e.priority_id);
            processed_times.push_back(e.processed_at_ns);
        },
        "test");
    std::unique_ptr<event_bus::Subscription> backlog_sub = bus.subscribe<AttentionBacklogEvent>(
        [this](const AttentionBacklogEvent& e) {
            std::lock_guard<std::mutex> lock(events_mutex);
            backlogs.emplace_back(e.unprocessed_count, e.backlog_threshold);
        },
        "test");

    void SetUp() override {
        // Novelty alone: a world change of d scores d / 10.
        engine.set_attention_weights(1.0f, 0.0f, 0.0f, 0.0f);
    }
    std::uint64_t scored(int tenths) { return engine.score_world_change(100 + tenths, 0, tenths).id; }
};

// Two rounds of reading with identical results show that get_top_priorities does not pop the
// records it returns.
TEST_F(AttentionPriorities, TopPrioritiesComeHighestFirstAndLeaveTheQueueAlone) {
    scored(4);
    const std::uint64_t high = scored(9);
    const std::uint64_t middle = scored(7);

    for (int round = 0; round < 2; ++round) {
        // Scores are 0.4, 0.9 and 0.7, so the first two by score are the 0.9 record and then the
        // 0.7 record.
        const auto top = engine.get_top_priorities(2);
        ASSERT_EQ(top.size(), 2u);
        EXPECT_EQ(top[0].id, high);
        EXPECT_FLOAT_EQ(top[0].attention_score, 0.9f);
        EXPECT_EQ(top[1].id, middle);
    }
    // Asking for zero gives an empty list, and asking for ten when only three are held gives all
    // three.
    EXPECT_TRUE(engine.get_top_priorities(0).empty());
    EXPECT_EQ(engine.get_top_priorities(10).size(), 3u);
}

TEST_F(AttentionPriorities, ManyScoresPopInOrder) {
    // The scores include a duplicate 0.5 and both ends, 0.0 and 1.0, in no particular order.
    const int tenths[] = {3, 8, 1, 10, 5, 5, 0, 9, 2, 7, 6, 4};
    for (int t : tenths) scored(t);
    const auto top = engine.get_top_priorities(100);
    ASSERT_EQ(top.size(), std::size(tenths));
    // Ties are allowed, so each score need only be no smaller than the next one.
    for (std::size_t i = 1; i < top.size(); ++i) EXPECT_GE(top[i - 1].attention_score, top[i].attention_score);
}

TEST_F(AttentionPriorities, MarkProcessedStampsAndAnnouncesEachTimeUnknownIdsNothing) {
    const std::uint64_t id = scored(4);
    scored(5);

    // Only two ids have been issued, so id + 100 matches no record and neither records nor
    // announces anything.
    engine.mark_processed(id + 100);
    EXPECT_TRUE(processed_ids.empty());

    clock.advance_ns(1000);
    engine.mark_processed(id);
    ASSERT_EQ(processed_ids.size(), 1u);
    EXPECT_EQ(processed_ids[0], id);
    // The stamp comes from the manual clock at the moment of marking, here 1000 ns past the start.
    EXPECT_EQ(processed_times[0], clock.now_ns());
    // The backlog holds only unprocessed records, so of the two scored, only the unmarked one
    // remains.
    const auto backlog = engine.get_backlog();
    ASSERT_EQ(backlog.size(), 1u);
    EXPECT_NE(backlog[0].id, id);

    // Marking again stamps a new time and announces again.
    clock.advance_ns(500);
    // Marking an already processed id is not ignored: it restamps it 500 ns later and publishes
    // again.
    engine.mark_processed(id);
    ASSERT_EQ(processed_ids.size(), 2u);
    EXPECT_EQ(processed_times[1], clock.now_ns());
    for (const auto& p : engine.get_top_priorities(2)) {
        // The top two holds both records, and only the marked one reports itself processed.
        EXPECT_EQ(p.is_processed, p.id == id);
        if (p.id == id) {
            EXPECT_EQ(p.processed_at_ns, clock.now_ns());
        }
    }
}

TEST_F(AttentionPriorities, BacklogAlarmsFromTheThresholdOnAndStopsBelowIt) {
    // With 99 records the unprocessed count stays one short of the threshold, so neither scoring
    // nor an explicit check alarms.
    engine.set_backlog_threshold(100);
    std::uint64_t first = 0;
    for (int i = 0; i < 99; ++i) {
        const std::uint64_t id = scored(i % 10);
        if (i == 0) first = id;
    }
    EXPECT_TRUE(backlogs.empty());
    engine.check_backlog_threshold();
    EXPECT_TRUE(backlogs.empty());

    // The hundredth unprocessed record brings the count to exactly 100, and scoring itself raises
    // the alarm, so reaching the threshold is enough.
    scored(1);
    ASSERT_EQ(backlogs.size(), 1u);
    EXPECT_EQ(backlogs[0], std::make_pair(std::uint64_t{100}, std::uint64_t{100}));
    // A repeated check still finds the count at the threshold and announces again.
    engine.check_backlog_threshold();
    EXPECT_EQ(backlogs.size(), 2u);

    // Marking one record drops the unprocessed count to 99, below the threshold, so the check
    // stays silent.
    engine.mark_processed(first);
    engine.check_backlog_threshold();
    EXPECT_EQ(backlogs.size(), 2u);
    EXPECT_EQ(engine.get_backlog().size(), 99u);
}

// Scoring may run on any thread while the web workers read the top priorities
// and the dispatcher marks them processed.
TEST_F(AttentionPriorities, ScoringReadingAndMarkingRunTogether) {
    // Two writers at 300 each issue 600 ids in total.
    constexpr int kPerWriter = 300;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerWriter; ++i) scored(i % 11);
        });
    }
    threads.emplace_back([&] {
        while (!done.load()) {
            const auto top = engine.get_top_priorities(5);
            for (std::size_t i = 1; i < top.size(); ++i) ASSERT_GE(top[i - 1].attention_score, top[i].attention_score);
            engine.get_backlog();
            engine.history();
        }
    });
    threads.emplace_back([&] {
        // The marker cycles through ids 1 to 600: for example id 600 becomes 600 % 600 + 1 = 1.
        for (std::uint64_t id = 1; !done.load(); id = id % (2 * kPerWriter) + 1) engine.mark_processed(id);
    });
    // The writers are joined before done is set, so the reader and the marker keep running for the
    // whole time scores are written.
    threads[0].join();
    threads[1].join();
    done.store(true);
    threads[2].join();
    threads[3].join();

    // Marking does not remove records, so the queue still holds all 600, and the history of 600
    // stays within its cap of 1000.
    EXPECT_EQ(engine.get_top_priorities(10 * kPerWriter).size(), 2u * kPerWriter);
    EXPECT_EQ(engine.history().size(), 2u * kPerWriter);
}

}  // namespace
}  // namespace velmor::attention
