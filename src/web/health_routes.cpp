// The health door. Only the application changes of the last hour are served
// so far; every other health path gets the unknown-endpoint reply meanwhile.

#include <charconv>
#include <cmath>
#include <string>

#include "briefing/journal_names.h"
#include "modes/explanation_engine.h"
#include "modes/temporal_delta_tracker.h"
#include "util/json_escape.h"
#include "web/request_helpers.h"
#include "web/web_handler.h"

namespace velmor::web {

namespace {

constexpr std::uint64_t kTemporalWindowMs = 3'600'000;

std::string health_whole(double value) {
    char buf[400];  // the largest double in fixed form fits
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0);
    return std::string(buf, r.ptr);
}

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

// The four figures and the two flags, shared by both lists' entries.
void health_figures(std::string& out, const AppDelta& d) {
    out += ",\"cpu_before\":" + one_decimal(d.cpu_before) + ",\"cpu_after\":" + one_decimal(d.cpu_after) +
           ",\"memory_before\":" + health_whole(d.memory_before) + ",\"memory_after\":" + health_whole(d.memory_after) + ',';
    health_bool(out, "appeared", d.started);
    out += ',';
    health_bool(out, "disappeared", d.stopped);
}

struct HealthTrend {
    const char* direction;
    const char* metric;
};

HealthTrend health_trend(const AppDelta& d) {
    if (d.started) return {"up", "Presence"};
    if (d.stopped) return {"down", "Presence"};
    const double cpu_change = d.cpu_after - d.cpu_before;
    const double memory_change = d.memory_after - d.memory_before;
    if (std::fabs(cpu_change) < std::fabs(memory_change) / 20.0) return {memory_change > 0 ? "up" : "down", "Memory"};
    return {cpu_change > 0 ? "up" : "down", "CPU"};
}

}  // namespace

WebResponse WebHandler::handle_health_api(const std::string& path) {
    const std::string route = path.substr(0, path.find('?'));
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
        if (briefing::is_health_process_noise(d.name)) continue;
        const std::string display = briefing::human_process_display_name(d.name);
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
        deltas += ",\"timestamp_ms\":" + std::to_string(delta.to_ms);
        health_figures(deltas, d);
        deltas += '}';
    }

    return json_response("{\"status\":\"ok\",\"temporal\":{\"snapshots\":" + std::to_string(snapshots) +
                         ",\"older_ms\":" + std::to_string(delta.from_ms) + ",\"newer_ms\":" +
                         std::to_string(delta.to_ms) + ",\"total_apps_older\":" + std::to_string(delta.apps_before) +
                         ",\"total_apps_newer\":" + std::to_string(delta.apps_after) + ",\"changes\":[" + changes +
                         "],\"deltas\":[" + deltas + "]}}");
}

}  // namespace velmor::web
