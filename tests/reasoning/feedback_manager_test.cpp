// The feedback manager's summaries: accuracy, average confidence, the trend
// over a window, the entity and time filters, and its bound on records.
#include <gtest/gtest.h>

#include <vector>

#include "reasoning/feedback_manager.h"

namespace velmor::learning {
namespace {

// Sets only the fields these tests read; the defaults (CORRECT, entity 0) let the trend cases give
// just a time and a confidence.
FeedbackRecord judged_record(std::uint64_t t, float confidence, FeedbackVerdict verdict = FeedbackVerdict::CORRECT,
                      std::uint64_t entity = 0) {
    FeedbackRecord r;
    r.timestamp_ns = t;
    r.confidence = confidence;
    r.verdict = verdict;
    r.true_root_cause_entity_id = entity;
    return r;
}

// With no records the rates come back as 0 rather than dividing by zero, and the trend cannot be
// judged.
TEST(FeedbackManagerTest, EmptyListSummarisesToZeros) {
    FeedbackManager m;
    const FeedbackSummary s = m.get_summary();
    EXPECT_EQ(s.total_feedback, 0u);
    EXPECT_EQ(s.accuracy_rate, 0.0f);
    EXPECT_EQ(s.average_confidence, 0.0f);
    EXPECT_EQ(s.trend, ConfidenceTrend::INSUFFICIENT_DATA);
}

TEST(FeedbackManagerTest, TrendComparesTheNewestAndOldestHalvesWithinTheWindow) {
    struct Case {
        const char* name;
        std::vector<FeedbackRecord> records;  // in the order added
        std::uint64_t window;
        ConfidenceTrend expect;
    };
    // A 0.005 rise is judged STABLE while a 0.3 rise is IMPROVING, so the threshold lies between
    // them; a window of 0 or fewer than two records gives INSUFFICIENT_DATA.
    const Case cases[] = {
        {"one record", {judged_record(1, 0.2f)}, 10, ConfidenceTrend::INSUFFICIENT_DATA},
        {"window 0", {judged_record(1, 0.2f), judged_record(2, 0.9f)}, 0, ConfidenceTrend::INSUFFICIENT_DATA},
        {"0.2 then 0.5", {judged_record(1, 0.2f), judged_record(2, 0.5f)}, 10, ConfidenceTrend::IMPROVING},
        {"0.5 then 0.505", {judged_record(1, 0.5f), judged_record(2, 0.505f)}, 10, ConfidenceTrend::STABLE},
        {"0.5 then 0.2", {judged_record(1, 0.5f), judged_record(2, 0.2f)}, 10, ConfidenceTrend::DECLINING},
        // Ordered by time, not by the order they were added.
        {"added newest first", {judged_record(2, 0.5f), judged_record(1, 0.2f)}, 10, ConfidenceTrend::IMPROVING},
        // Odd count: the middle record (0.9) is in neither mean.
        {"middle left out", {judged_record(1, 0.3f), judged_record(2, 0.9f), judged_record(3, 0.3f)}, 10, ConfidenceTrend::STABLE},
        // Window 1 of four: only the very oldest (0.1) and newest (0.2).
        {"window narrower than half",
         {judged_record(1, 0.1f), judged_record(2, 0.9f), judged_record(3, 0.0f), judged_record(4, 0.2f)},
         1,
         ConfidenceTrend::IMPROVING},
        // Window 100 of four is cut to 2: (0.1 + 0.9) vs (0.0 + 0.2).
        {"window wider than half",
         {judged_record(1, 0.1f), judged_record(2, 0.9f), judged_record(3, 0.0f), judged_record(4, 0.2f)},
         100,
         ConfidenceTrend::DECLINING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh manager per case keeps records from leaking between cases, and SCOPED_TRACE
        // names the case that failed.
        FeedbackManager m;
        for (const FeedbackRecord& r : c.records) m.add_feedback(r);
        EXPECT_EQ(m.get_confidence_trend(c.window), c.expect);
    }
}

TEST(FeedbackManagerTest, FiltersAndRatesOverTheHeldRecords) {
    FeedbackManager m;
    m.add_feedback(judged_record(10, 0.2f, FeedbackVerdict::CORRECT, 7));
    m.add_feedback(judged_record(20, 0.4f, FeedbackVerdict::INCORRECT, 8));
    m.add_feedback(judged_record(30, 0.6f, FeedbackVerdict::PARTIAL, 7));
    // Nine is outside the named verdicts, so this checks that an unknown verdict is accepted but
    // never counted as accurate.
    m.add_feedback(judged_record(40, 0.8f, static_cast<FeedbackVerdict>(9), 7));
    // Only the record at time 10 is CORRECT, so 1 / 4 = 0.25.
    EXPECT_FLOAT_EQ(m.get_accuracy_rate(), 0.25f);  // PARTIAL and unknown are not accurate
    // Every verdict counts here: (0.2 + 0.4 + 0.6 + 0.8) / 4 = 0.5.
    EXPECT_FLOAT_EQ(m.get_average_confidence(), 0.5f);

    // Entity 7 holds the records at 10, 30 and 40, returned in the order they were added, which
    // here is also time order.
    const auto by_entity = m.get_feedback_by_entity(7);
    ASSERT_EQ(by_entity.size(), 3u);
    EXPECT_EQ(by_entity[0].timestamp_ns, 10u);
    EXPECT_EQ(by_entity[2].timestamp_ns, 40u);
    EXPECT_TRUE(m.get_feedback_by_entity(99).empty());

    const auto in_range = m.get_feedback_by_time_range(20, 30);  // both ends included
    ASSERT_EQ(in_range.size(), 2u);
    EXPECT_EQ(in_range[0].timestamp_ns, 20u);
    EXPECT_EQ(in_range[1].timestamp_ns, 30u);
    // A reversed range is not swapped; it matches nothing.
    EXPECT_TRUE(m.get_feedback_by_time_range(30, 20).empty());

    const FeedbackSummary s = m.get_summary();
    EXPECT_EQ(s.total_feedback, 4u);
    EXPECT_FLOAT_EQ(s.accuracy_rate, 0.25f);
    EXPECT_FLOAT_EQ(s.average_confidence, 0.5f);
    // Confidence rises with time from 0.2 to 0.8, so the summary's trend reads IMPROVING.
    EXPECT_EQ(s.trend, ConfidenceTrend::IMPROVING);
}

TEST(FeedbackManagerTest, KeepsTheNewestTenThousandRecords) {
    FeedbackManager m;
    // One record more than the bound, with times counting up from 1, so exactly one must be
    // dropped.
    for (std::uint64_t t = 1; t <= FeedbackManager::kMaxRecords + 1; ++t) m.add_feedback(judged_record(t, 0.5f));
    EXPECT_EQ(m.size(), FeedbackManager::kMaxRecords);
    // The record at time 1 is the oldest and is the one dropped, while time 2 survives.
    EXPECT_TRUE(m.get_feedback_by_time_range(1, 1).empty());
    EXPECT_EQ(m.get_feedback_by_time_range(2, 2).size(), 1u);
    // After clear the summary counts zero records again.
    m.clear();
    EXPECT_EQ(m.get_summary().total_feedback, 0u);
}

}  // namespace
}  // namespace velmor::learning
