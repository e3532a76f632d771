// Metrics collector: keys, per-command counts, average and maximum, resets.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "query/metrics_collector.h"

namespace velmor::query {
namespace {

TEST(MetricsCollectorTest, KeysCountsAverageAndResets) {
    MetricsCollector m;
    auto all = m.get_all_metrics();
    // A fresh collector exposes 13 keys, each "0"; the average is published as a key but the
    // running sum behind it is not.
    EXPECT_EQ(all.size(), 13u);
    for (const auto& [k, v] : all) EXPECT_EQ(v, "0") << k;
    EXPECT_EQ(all.count("query_avg_time_us"), 1u);
    EXPECT_EQ(all.count("query_time_sum_us"), 0u);

    m.record_query("WHY", 100, true);
    m.record_query("FEEDBACK", 301, false);
    m.record_query("why", 1, true);  // names are case-sensitive: total only
    m.update_graph_metrics(3, 4, 5);
    all = m.get_all_metrics();
    EXPECT_EQ(all["query_total"], "3");
    EXPECT_EQ(all["query_why"], "1");
    EXPECT_EQ(all["query_failed"], "1");
    EXPECT_EQ(all["query_max_time_us"], "301");
    // The average is the integer quotient over every recorded query, failures and unknown names
    // included: (100 + 301 + 1) / 3 = 402 / 3 = 134.
    EXPECT_EQ(all["query_avg_time_us"], "134");
    EXPECT_EQ(all["graph_active_edges"], "5");

    m.reset_query_metrics();
    m.record_query("TRACE", 100, true);
    m.record_query("TRACE", 301, true);
    all = m.get_all_metrics();
    // Only the two records after the reset count: (100 + 301) / 2 = 200.5, reported as 200, while
    // the maximum restarts and is 301 again.
    EXPECT_EQ(all["query_avg_time_us"], "200");
    EXPECT_EQ(all["query_max_time_us"], "301");
    EXPECT_EQ(all["query_trace"], "2");
    EXPECT_EQ(all["graph_edge_count"], "4");  // untouched by the query reset
    m.reset_graph_metrics();
    EXPECT_EQ(m.get_graph_metrics().edge_count, 0u);
    EXPECT_EQ(m.get_query_metrics().total, 2u);
    EXPECT_EQ(&MetricsCollector::instance(), &MetricsCollector::instance());
}

TEST(MetricsCollectorTest, ConcurrentRecordsKeepTheMaximum) {
    MetricsCollector m;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&m, t] {
            // Thread t records times t*1000 through t*1000+999, so the largest over all threads is
            // 7*1000+999 = 7999, whichever thread records it last.
            for (int i = 0; i < 1000; ++i) m.record_query("REPLAY", static_cast<std::uint64_t>(t * 1000 + i), true);
        });
    }
    for (auto& th : threads) th.join();
    auto q = m.get_query_metrics();
    EXPECT_EQ(q.total, 8000u);
    EXPECT_EQ(q.replay, 8000u);
    EXPECT_EQ(q.max_time_us, 7999u);
}

}  // namespace
}  // namespace velmor::query
