// Process-wide tally of the queries run under the graph's lock and of the
// graph's size after each; read whole by the HTTP metrics routes. Not persisted.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmor::query {

// Counters are atomics, so a single update needs no lock; the mutex only groups updates and reads
// that must agree.
class MetricsCollector {
public:
    struct QueryMetrics {
        std::uint64_t total = 0, why = 0, trace = 0, show_blockers = 0, replay = 0, show_info = 0, failed = 0,
                      time_sum_us = 0, max_time_us = 0;
    };
    struct GraphMetrics {
        std::uint64_t entity_count = 0, edge_count = 0, active_edges = 0, events_processed = 0;
    };

    // The shared collector. The constructor stays public, so separate collectors can also be made.
    static MetricsCollector& instance();

    void record_query(const std::string& command, std::uint64_t time_us, bool success);
    void increment_query_count(const std::string& command);
    // Raises failed alone, without the lock and without touching the total.
    void record_query_failure() { query_failed.fetch_add(1); }
    void update_graph_metrics(std::uint64_t entities, std::uint64_t edges, std::uint64_t active_edges);
    // Adds n in one step; apart from reset_graph_metrics, nothing else shown changes this counter.
    void increment_events_processed(std::uint64_t n) { graph_events_processed.fetch_add(n); }
    QueryMetrics get_query_metrics() const;
    GraphMetrics get_graph_metrics() const;
    std::unordered_map<std::string, std::string> get_all_metrics() const;
    void reset_query_metrics();
    void reset_graph_metrics();

    MetricsCollector() = default;
    MetricsCollector(const MetricsCollector&) = delete;
    MetricsCollector& operator=(const MetricsCollector&) = delete;

private:
    void count_command(const std::string& command);

    // Mutable so that the const get_all_metrics can lock it.
    mutable std::mutex mutex_;
    std::atomic<std::uint64_t> query_total{0};
    std::atomic<std::uint64_t> query_why{0};
    std::atomic<std::uint64_t> query_trace{0};
    std::atomic<std::uint64_t> query_show_blockers{0};
    std::atomic<std::uint64_t> query_replay{0};
    std::atomic<std::uint64_t> query_show_info{0};
    std::atomic<std::uint64_t> query_failed{0};
    std::atomic<std::uint64_t> query_time_sum_us{0};
    // Raised only by the compare-exchange loop in record_query and lowered only by
    // reset_query_metrics.
    std::atomic<std::uint64_t> query_max_time_us{0};
    std::atomic<std::uint64_t> graph_entity_count{0};
    std::atomic<std::uint64_t> graph_edge_count{0};
    std::atomic<std::uint64_t> graph_active_edges{0};
    std::atomic<std::uint64_t> graph_events_processed{0};
};

}  // namespace velmor::query
