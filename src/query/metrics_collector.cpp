/*
 * Keeps process-wide query and graph counters in atomics, reached through the instance()
 * singleton. record_query and increment_query_count take the mutex, add to the total and to one
 * per-command counter, and record_query also adds the time and raises the maximum. get_all_metrics
 * takes the same mutex, so its total and time sum belong together. The graph setters, the two
 * get_* snapshots and record_query_failure use single atomic operations without the lock, so their
 * fields are read one by one.
 */
#include "query/metrics_collector.h"

namespace velmor::query {

MetricsCollector& MetricsCollector::instance() {
    // A function-local static is built once, on first use, with thread-safe initialisation.
    static MetricsCollector collector;
    return collector;
}

void MetricsCollector::count_command(const std::string& command) {
    // Every command counts in the total; a name outside the five listed counts only there.
    query_total.fetch_add(1);
    if (command == "WHY") {
        query_why.fetch_add(1);
    } else if (command == "TRACE") {
        query_trace.fetch_add(1);
    } else if (command == "SHOW_BLOCKERS") {
        query_show_blockers.fetch_add(1);
    } else if (command == "REPLAY") {
        query_replay.fetch_add(1);
    } else if (command == "SHOW_INFO") {
        query_show_info.fetch_add(1);
    }
}

void MetricsCollector::record_query(const std::string& command, std::uint64_t time_us, bool success) {
    std::lock_guard lock(mutex_);
    query_time_sum_us.fetch_add(time_us);
    std::uint64_t seen = query_max_time_us.load();
    // compare_exchange_weak reloads seen when it fails, so the loop ends once the stored maximum
    // is at least time_us. With 300 stored, 500 replaces it, and 200 never enters the loop.
    while (seen < time_us && !query_max_time_us.compare_exchange_weak(seen, time_us)) {
    }
    count_command(command);
    if (!success) query_failed.fetch_add(1);
}

void MetricsCollector::increment_query_count(const std::string& command) {
    std::lock_guard lock(mutex_);
    count_command(command);
}

void MetricsCollector::update_graph_metrics(std::uint64_t entities, std::uint64_t edges, std::uint64_t active_edges) {
    graph_entity_count.store(entities);
    graph_edge_count.store(edges);
    graph_active_edges.store(active_edges);
}

MetricsCollector::QueryMetrics MetricsCollector::get_query_metrics() const {
    return QueryMetrics{query_total.load(),  query_why.load(),    query_trace.load(),
                        query_show_blockers.load(), query_replay.load(), query_show_info.load(),
                        query_failed.load(), query_time_sum_us.load(), query_max_time_us.load()};
}

MetricsCollector::GraphMetrics MetricsCollector::get_graph_metrics() const {
    return GraphMetrics{graph_entity_count.load(), graph_edge_count.load(), graph_active_edges.load(),
                        graph_events_processed.load()};
}

std::unordered_map<std::string, std::string> MetricsCollector::get_all_metrics() const {
    std::lock_guard lock(mutex_);
    const std::uint64_t total = query_total.load();
    const std::uint64_t sum = query_time_sum_us.load();
    const std::uint64_t avg =
        total == 0 ? 0 : static_cast<std::uint64_t>(static_cast<double>(sum) / static_cast<double>(total));
    return {
        {"query_total", std::to_string(total)},
        {"query_why", std::to_string(query_why.load())},
        {"query_trace", std::to_string(query_trace.load())},
        {"query_show_blockers", std::to_string(query_show_blockers.load())},
        {"query_replay", std::to_string(query_replay.load())},
        {"query_show_info", std::to_string(query_show_info.load())},
        {"query_failed", std::to_string(query_failed.load())},
        {"query_max_time_us", std::to_string(query_max_time_us.load())},
        {"query_avg_time_us", std::to_string(avg)},
        {"graph_entity_count", std::to_string(graph_entity_count.load())},
        {"graph_edge_count", std::to_string(graph_edge_count.load())},
        {"graph_active_edges", std::to_string(graph_active_edges.load())},
        {"graph_events_processed", std::to_string(graph_events_processed.load())},
    };
}

void MetricsCollector::reset_query_metrics() {
    // Taken under the lock so that no record_query is half counted before the reset and half
    // after.
    std::lock_guard lock(mutex_);
    for (auto* c : {&query_total, &query_why, &query_trace, &query_show_blockers, &query_replay, &query_show_info,
                    &query_failed, &query_time_sum_us, &query_max_time_us}) {
        c->store(0);
    }
}

void MetricsCollector::reset_graph_metrics() {
    for (auto* c : {&graph_entity_count, &graph_edge_count, &graph_active_edges, &graph_events_processed}) c->store(0);
}

}  // namespace velmor::query
