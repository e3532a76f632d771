// The health door: an overall verdict, the engines' health, the orchestrator's
// phases, counters and last reading of the machine, power, thermal, storage
// and crash signals, the confidence-decay settings, and the application
// changes of the last hour. Every figure comes through its owner's own
// accessors; the graph is tried once and never waited for.

#include <charconv>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "briefing/journal_names.h"
#include "graph/temporal_graph.h"
#include "ipc/health_reply.h"
#include "modes/explanation_engine.h"
#include "modes/power_monitor.h"
#include "modes/system_signals.h"
#include "modes/temporal_delta_tracker.h"
#include "perception/attention_engine.h"
#include "util/checked_number.h"
#include "util/json_escape.h"
#include "web/health_json.h"
#include "web/request_helpers.h"
#include "web/web_handler.h"

namespace velmor::web {

namespace {

// A one-hour window, in milliseconds, for the temporal comparison.
constexpr std::uint64_t kTemporalWindowMs = 3'600'000;
constexpr std::uint64_t kHealthNsPerMs = 1'000'000;
// Nanoseconds per hour, used to turn the decay window into whole hours.
constexpr std::uint64_t kHealthNsPerHour = 3'600'000'000'000ULL;
// The cap counts only the processes that are written, after noise is skipped.
constexpr std::size_t kHealthTopProcesses = 5;

// The largest finite double needs 309 digits in fixed form with no decimals, so 400 bytes always
// fit. Non-finite values are written as 0.
std::string health_whole(double value) {
    char buf[400];  // the largest double in fixed form fits
    auto r = std::to_chars(buf, buf + sizeof buf, util::finite_or_zero(value), std::chars_format::fixed, 0);
    return std::string(buf, r.ptr);
}

// "nan" is no JSON; a figure that is not a number is written 0.
std::string health_tenths(double value) { return one_decimal(util::finite_or_zero(value)); }

// The key is written unescaped, and every caller passes a literal; only the text value is escaped.
void health_text(std::string& out, const char* key, const std::string& text) {
    out += '"';
    out += key;
    out += "\":\"";
    out += util::json_escape(text);
    out += '"';
}

void health_bool(std::string& out, const char* key, bool value) {
    out += '"';
    out += key;
    out += "\":";
    out += value ? "true" : "false";
}

void health_strings(std::string& out, const char* key, const std::vector<std::string>& items) {
    out += '"';
    out += key;
    out += "\":[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += '"';
        out += util::json_escape(items[i]);
        out += '"';
    }
    out += ']';
}

}  // namespace

namespace detail {

HealthGraphFigures health_graph_figures(const TemporalGraph* graph) {
    HealthGraphFigures figures;
    // A null graph leaves both flags false and every count 0.
    if (graph == nullptr) return figures;
    figures.present = true;
    std::shared_lock lock(graph->get_mutex(), std::try_to_lock);
    // When the one try fails, present stays true and readable stays false, with zero counts.
    if (!lock.owns_lock()) return figures;
    figures.readable = true;
    figures.entity_count = graph->entities.size();
    // Open edges are summed over the four named kinds only; an edge kept as kind 4 is not counted
    // here.
    for (EdgeType type : {EdgeType::BLOCKS, EdgeType::FEEDS, EdgeType::SPAWNS, EdgeType::CONTENDS}) {
        figures.active_edges += graph->open_edge_count(type);
    }
    // active_blocks is the BLOCKS share of the sum above. blocks_total comes from the edge table's
    // own count for BLOCKS.
    figures.active_blocks = graph->open_edge_count(EdgeType::BLOCKS);
    figures.blocks_total = graph->edges.count_of(EdgeType::BLOCKS);
    return figures;
}

std::string health_verdict_body(const HealthGraphFigures& graph, std::size_t attention_entities,
                                bool activity_available, std::uint64_t timestamp_ms) {
    const char* overall = "all_clear";
    std::vector<std::string> issues;
    std::vector<std::string> recommendations;
    // Only a missing activity store changes overall to "heads_up". The graph cases below only
    // choose a recommendation. They are tested in this order, so at most one of the three messages
    // is added.
    if (!activity_available) {
        overall = "heads_up";
        issues.emplace_back("Activity store unavailable");
        recommendations.emplace_back("Restart velmord \u2014 timeline Recall needs the activity store");
    } else if (graph.readable && graph.entity_count == 0 && graph.active_edges == 0) {
        recommendations.emplace_back(
            "Causal process graph is still empty \u2014 Recall uses your app timeline; this is optional");
    } else if (!graph.present) {
        recommendations.emplace_back("Causal graph unavailable \u2014 Recall still works from activity");
    }
    // recommendations is never written empty; with none added, the normal-operation line is used.
    if (recommendations.empty()) recommendations.emplace_back("System is operating normally");

    std::string out = "{\"status\":\"ok\",\"health\":{\"overall\":\"";
    out += overall;
    out += "\",\"timestamp_ms\":" + std::to_string(timestamp_ms);
    out += ",\"metrics\":{\"entity_count\":" + std::to_string(graph.entity_count);
    out += ",\"active_edges\":" + std::to_string(graph.active_edges);
    out += ",\"active_blocks\":" + std::to_string(graph.active_blocks);
    out += ",\"blocks_total\":" + std::to_string(graph.blocks_total);
    out += ",\"attention_entities\":" + std::to_string(attention_entities) + ',';
    health_bool(out, "activity_available", activity_available);
    out += ',';
    health_bool(out, "graph_readable", graph.readable);
    out += "},";
    health_strings(out, "issues", issues);
    out += ',';
    health_strings(out, "recommendations", recommendations);
    out += "}}";
    return out;
}

std::string health_engines_body(const intelligence::IntelligenceOrchestrator& orchestrator,
                                std::uint64_t timestamp_ms) {
    const auto& diagnostics = orchestrator.diagnostics();
    std::string out = "{\"status\":\"ok\",\"engines\":[";
    bool first = true;
    // Reports are written in the order get_all_reports gives them.
    for (const intelligence::EngineHealthReport& report : diagnostics.get_all_reports()) {
        if (!first) out += ',';
        first = false;
        out += '{';
        health_text(out, "name", report.engine_name);
        out += ',';
        health_bool(out, "healthy", report.healthy);
        out += ",\"score\":" + stream_number(report.score);
        out += ",\"total_operations\":" + std::to_string(report.total_operations);
        out += ",\"failed_operations\":" + std::to_string(report.failed_operations) + ',';
        health_text(out, "status", report.status);
        out += '}';
    }
    out += "],\"system_health\":" + stream_number(diagnostics.get_system_health_score());
    out += ",\"timestamp_ms\":" + std::to_string(timestamp_ms) + '}';
    return out;
}

std::string health_phases_body(const intelligence::IntelligenceOrchestrator& orchestrator) {
    const auto durations = orchestrator.get_last_phase_durations();
    std::string out = "{\"status\":\"ok\",\"phases\":{";
    bool first = true;
    // Phases are written in the iteration order of the returned durations, each with one decimal.
    for (const auto& [name, ms] : durations) {
        if (!first) out += ',';
        first = false;
        out += '"' + util::json_escape(name) + "\":" + health_tenths(ms);
    }
    // One decimal, once written for a phase, holds for the average too.
    const auto average = static_cast<float>(orchestrator.get_average_cycle_duration());
    out += "},\"avg_cycle_ms\":" + (durations.empty() ? stream_number(average) : health_tenths(average));
    out += ",\"total_cycles\":" + std::to_string(orchestrator.get_total_cycles_executed()) + '}';
    return out;
}

std::string health_system_body(const intelligence::SystemMetrics& m) {
    // Every fraction here is written with one decimal, and any non-finite value becomes 0.
    std::string out = "{\"status\":\"ok\",\"system\":{\"cpu_percent\":" + health_tenths(m.cpu_percent);
    out += ",\"memory_used_gb\":" + health_tenths(m.memory_used_gb);
    out += ",\"memory_total_gb\":" + health_tenths(m.memory_total_gb) + ',';
    health_text(out, "active_app", m.active_app);
    out += ",\"active_pid\":" + std::to_string(m.active_pid);
    out += ",\"uptime_seconds\":" + std::to_string(m.uptime_seconds);
    out += ",\"top_processes\":[";
    std::size_t written = 0;
    for (const auto& p : m.top_processes) {
        // The cap is checked before the noise test, so up to five non-noise processes are written,
        // however many noise entries lie between them.
        if (written == kHealthTopProcesses) break;
        if (briefing::is_health_process_noise(p.name)) continue;
        // The post-increment puts a comma before every written entry but the first.
        if (written++) out += ',';
        out += '{';
        health_text(out, "name", briefing::human_process_display_name(p.name));
        out += ",\"pid\":" + std::to_string(p.pid);
        out += ",\"cpu_percent\":" + health_tenths(p.cpu_percent);
        out += ",\"memory_mb\":" + health_tenths(p.memory_mb) + '}';
    }
    out += "]}}";
    return out;
}

namespace {

// The process name is written under both "app" and "process"; app_first only swaps which key comes
// first. "timestamp_ms" and "timestamp" carry the same value.
void health_crashes(std::string& out, const char* key, const std::vector<CrashRecord>& crashes, bool app_first) {
    out += '"';
    out += key;
    out += "\":[";
    for (std::size_t i = 0; i < crashes.size(); ++i) {
        const CrashRecord& c = crashes[i];
        if (i) out += ',';
        out += '{';
        health_text(out, app_first ? "app" : "process", c.process_name);
        out += ',';
        health_text(out, app_first ? "process" : "app", c.process_name);
        out += ',';
        health_text(out, "type", c.kind);
        out += ",\"timestamp_ms\":" + std::to_string(c.time_ms) + ",\"timestamp\":" + std::to_string(c.time_ms) + '}';
    }
    out += ']';
}

}  // namespace

std::string health_signals_body(const PowerMonitor* power, const SystemSignalsCollector* signals) {
    PowerState state;  // battery -1, on AC: what an unknown power source reads as
    // Without a monitor, the default state is written: battery -1 and is_charging true.
    if (power != nullptr) state = power->current();
    std::string out = "{\"status\":\"ok\",\"signals\":{\"battery_percent\":" + std::to_string(state.battery_percent) + ',';
    health_bool(out, "is_charging", state.on_ac);
    if (signals == nullptr) {
        // Without a collector, thermal is -1 "Unknown", storage is all zeros and both crash lists
        // are empty.
        out += ",\"thermal_pressure\":-1,\"thermal\":{\"level\":-1,\"label\":\"Unknown\"},\"storage_total_gb\":0,"
               "\"storage_free_gb\":0,\"storage\":{\"total_gb\":0,\"free_gb\":0,\"used_pct\":0},"
               "\"recent_crashes\":[],\"crashes\":[]}}";
        return out;
    }
    const SystemSignals s = signals->collect();
    // 2^30 bytes to the gigabyte.
    constexpr double kBytesPerGb = 1073741824.0;
    const double total_gb = static_cast<double>(s.disk_total_bytes) / kBytesPerGb;
    const double free_gb = static_cast<double>(s.disk_free_bytes) / kBytesPerGb;
    // A zero total gives 0% and avoids dividing by zero. For example, 500 GB total with 125 GB
    // free gives (500 − 125) / 500 × 100 = 75.
    const double used_pct = s.disk_total_bytes > 0 ? (total_gb - free_gb) / total_gb * 100.0 : 0.0;
    out += ",\"thermal_pressure\":" + std::to_string(s.thermal_level);
    out += ",\"thermal\":{\"level\":" + std::to_string(s.thermal_level) + ",\"label\":\"" + ipc::thermal_label(s.thermal_level);
    out += "\"},\"storage_total_gb\":" + health_tenths(total_gb) + ",\"storage_free_gb\":" + health_tenths(free_gb);
    out += ",\"storage\":{\"total_gb\":" + health_tenths(total_gb) + ",\"free_gb\":" + health_tenths(free_gb);
    out += ",\"used_pct\":" + health_whole(used_pct) + "},";
    // The same crash list is written twice, once under each key order.
    health_crashes(out, "recent_crashes", s.crashes, false);
    out += ',';
    health_crashes(out, "crashes", s.crashes, true);
    out += "}}";
    return out;
}

std::string health_confidence_body(const intelligence::IntelligenceOrchestrator& orchestrator,
                                   std::uint64_t timestamp_ms) {
    const core::ConfidenceDecayConfig config = orchestrator.confidence_propagator.get_decay_config();
    std::string out = "{\"status\":\"ok\",\"confidence\":{\"decay_rate_per_hour\":" + stream_number(config.decay_rate_per_hour);
    out += ",\"minimum_confidence\":" + stream_number(config.minimum_confidence);
    out += ",\"reinforcement_boost\":" + stream_number(config.reinforcement_boost);
    // Integer division truncates: a 90-minute window is written as 1 hour.
    out += ",\"decay_window_hours\":" + std::to_string(config.decay_window_ns / kHealthNsPerHour);
    out += ",\"orchestrator_cycles\":" + std::to_string(orchestrator.get_total_cycles_executed());
    out += ",\"orchestrator_operations\":" + std::to_string(orchestrator.get_total_operations_processed());
    out += ",\"avg_cycle_duration_ms\":" +
           stream_number(static_cast<float>(orchestrator.get_average_cycle_duration()));
    out += ",\"timestamp_ms\":" + std::to_string(timestamp_ms) + "}}";
    return out;
}

}  // namespace detail

namespace {

// The four figures and the two flags, shared by both lists' entries.
void health_figures(std::string& out, const AppDelta& d) {
    // CPU figures get one decimal, and memory figures are written as whole numbers.
    out += ",\"cpu_before\":" + health_tenths(d.cpu_before) + ",\"cpu_after\":" + health_tenths(d.cpu_after) +
           ",\"memory_before\":" + health_whole(d.memory_before) + ",\"memory_after\":" + health_whole(d.memory_after) + ',';
    health_bool(out, "appeared", d.started);
    out += ',';
    health_bool(out, "disappeared", d.stopped);
}

struct HealthTrend {
    const char* direction;
    const char* metric;
};

// A start or stop decides the trend first. Otherwise memory wins when the CPU change is smaller
// than one twentieth of the memory change. For example, CPU +1 with memory +40 gives 1 < 2, so
// memory goes up; CPU +3 with memory +40 gives 3 ≥ 2, so CPU goes up.
HealthTrend health_trend(const AppDelta& d) {
    if (d.started) return {"up", "Presence"};
    if (d.stopped) return {"down", "Presence"};
    const double cpu_change = d.cpu_after - d.cpu_before;
    const double memory_change = d.memory_after - d.memory_before;
    if (std::fabs(cpu_change) < std::fabs(memory_change) / 20.0) return {memory_change > 0 ? "up" : "down", "Memory"};
    // When nothing changed at all, 0 < 0 fails and 0 > 0 fails, so the result is CPU "down".
    return {cpu_change > 0 ? "up" : "down", "CPU"};
}

}  // namespace

WebResponse WebHandler::handle_health_api(const std::string& path) {
    const std::string route = path.substr(0, path.find('?'));
    // One reading of the clock serves every body in this request.
    const std::uint64_t now_ms = clock_->now_ns() / kHealthNsPerMs;
    auto& orchestrator = intelligence::IntelligenceOrchestrator::get_instance();
    if (route == "/api/v1/health") {
        const detail::HealthGraphFigures figures = detail::health_graph_figures(graph);
        // With no attention engine, the count is 0.
        const std::size_t attention = attention_engine != nullptr ? attention_engine->entity_count() : 0;
        // The activity store's presence alone decides activity_available.
        return json_response(detail::health_verdict_body(figures, attention, activity_store != nullptr, now_ms));
    }
    if (route == "/api/v1/health/engines") return json_response(detail::health_engines_body(orchestrator, now_ms));
    if (route == "/api/v1/health/phases") return json_response(detail::health_phases_body(orchestrator));
    if (route == "/api/v1/health/system") {
        return json_response(detail::health_system_body(orchestrator.get_last_system_metrics()));
    }
    if (route == "/api/v1/health/signals") {
        return json_response(detail::health_signals_body(power_monitor, signals_collector));
    }
    if (route == "/api/v1/health/confidence") {
        return json_response(detail::health_confidence_body(orchestrator, now_ms));
    }
    // An unknown sub-path returns status "error" in the body through the same json_response.
    if (route != "/api/v1/health/temporal") {
        return json_response("{\"status\":\"error\",\"message\":\"unknown health endpoint\"}");
    }
    if (delta_tracker == nullptr) {
        return json_response(
            "{\"status\":\"ok\",\"temporal\":{\"snapshots\":0,\"deltas\":[],\"changes\":[],"
            "\"message\":\"temporal tracker not available\"}}");
    }

    const std::size_t snapshots = delta_tracker->snapshot_count();
    const TemporalDelta delta = delta_tracker->compute_delta(kTemporalWindowMs);
    const ExplanationEngine explainer;

    std::string changes;
    std::string deltas;
    for (const AppDelta& d : delta.changes) {
        // Noise is skipped before either list grows, so both arrays hold the same apps in the same
        // order.
        if (briefing::is_health_process_noise(d.name)) continue;
        const std::string display = briefing::human_process_display_name(d.name);
        // Both strings grow together, so the emptiness of changes decides the comma for both.
        if (!changes.empty()) {
            changes += ',';
            deltas += ',';
        }
        changes += '{';
        health_text(changes, "name", display);
        health_figures(changes, d);
        changes += '}';

        const HealthTrend trend = health_trend(d);
        deltas += '{';
        health_text(deltas, "app", display);
        deltas += ',';
        health_text(deltas, "name", display);
        deltas += ",\"direction\":\"";
        deltas += trend.direction;
        deltas += "\",\"metric\":\"";
        deltas += trend.metric;
        deltas += "\",";
        health_text(deltas, "delta_text",
                    explainer.explain_delta(display, d.cpu_before, d.cpu_after, d.memory_before, d.memory_after,
                                            d.started, d.stopped));
        // Every delta carries the window's end time, not a time of its own.
        deltas += ",\"timestamp_ms\":" + std::to_string(delta.to_ms);
        health_figures(deltas, d);
        deltas += '}';
    }

    // older_ms and newer_ms are the bounds the tracker chose, which may be narrower than the hour
    // asked for.
    return json_response("{\"status\":\"ok\",\"temporal\":{\"snapshots\":" + std::to_string(snapshots) +
                         ",\"older_ms\":" + std::to_string(delta.from_ms) + ",\"newer_ms\":" +
                         std::to_string(delta.to_ms) + ",\"total_apps_older\":" + std::to_string(delta.apps_before) +
                         ",\"total_apps_newer\":" + std::to_string(delta.apps_after) + ",\"changes\":[" + changes +
                         "],\"deltas\":[" + deltas + "]}}");
}

}  // namespace velmor::web
