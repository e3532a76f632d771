// The daily and end-of-day briefings: journal totals joined with what the
// analysis side holds. Both count from 00:00 UTC of the day before the current
// UTC day, so the window is between 24 and 48 hours long whatever the zone.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "activity/activity_store.h"
#include "briefing/journal_names.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/orchestration/intelligence_orchestrator.h"
#include "perception/attention_engine.h"
#include "util/checked_number.h"
#include "util/fixed_number.h"
#include "util/json_escape.h"
#include "web/mirror_lens.h"
#include "web/request_helpers.h"
#include "web/web_handler.h"

namespace velmor::web {

namespace {

// Builds the daily and end-of-day briefing responses as hand-assembled JSON text. day_totals reads
// the activity journal once per request, regroups the focus records under display names and sorts
// them. Each handler then formats those totals next to what the lens, knowledge store, attention
// engine and live system metrics report. A source that is absent is replaced by fixed zero or
// empty members, so clients see the same keys either way. Daily figures go through fixed-decimal
// helpers that turn non-finite values into 0, while end-of-day figures are written from floats in
// general notation.
constexpr std::uint64_t kDayMs = 86'400'000;
// A double, so hour divisions stay fractional: 9,000,000 ms divided by kHourMs gives 2.5.
constexpr double kHourMs = 3'600'000.0;
constexpr std::uint64_t kShortDayMs = 14'400'000;  // under four hours of focus is a short day
// A window with 81 or more sessions is reported as a high session count, but only when the
// short-day case has not already matched.
constexpr std::size_t kBusySessions = 81;
// The context-switching card needs more than 50 records, so exactly 50 does not trigger it.
constexpr std::size_t kManyApps = 50;

// The window and the application totals both briefings read.
struct DayTotals {
    std::uint64_t day = 0;           // UTC day number of now
    std::uint64_t window_start = 0;  // 00:00 UTC the day before
    std::uint64_t total_ms = 0;      // every record's focus, before regrouping
    std::size_t records = 0;         // distinct raw application names
    std::vector<std::pair<std::string, std::uint64_t>> apps;  // display name, ms; largest first
};

// Both briefings call this with their own now_ms, so they derive the window and the totals the
// same way.
DayTotals day_totals(const activity::ActivityStore& journal, std::uint64_t now_ms) {
    DayTotals t;
    t.day = now_ms / kDayMs;
    // For now_ms = 1,749,600,000 (day 20, 06:00 UTC) the window starts at 19 × 86,400,000 =
    // 1,641,600,000, which makes it 30 hours long. On day 0 there is no previous day, so the start
    // is 0 instead of an unsigned wrap of the subtraction.
    t.window_start = t.day == 0 ? 0 : (t.day - 1) * kDayMs;
    const std::vector<activity::AppSession> records = journal.focus_summary_since(t.window_start, 100);
    t.records = records.size();
    std::map<std::string, std::uint64_t> by_name;
    for (const activity::AppSession& r : records) {
        // A focus record carries its total in start_ms.
        t.total_ms = util::saturating_add(t.total_ms, r.start_ms);
        // Raw names that abstract to the same display name merge into one entry here; operator[]
        // creates that entry at zero the first time the name is seen.
        std::uint64_t& sum = by_name[briefing::abstract_app_name(r.app_name)];
        sum = util::saturating_add(sum, r.start_ms);
    }
    // The map yields names in ascending order, and the stable sort by descending time keeps that
    // order among equal totals, so ties always list alphabetically.
    t.apps.assign(by_name.begin(), by_name.end());
    std::stable_sort(t.apps.begin(), t.apps.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return t;
}

// A non-finite value becomes 0 before formatting, so a bad average shows as 0.00 or 0.0 rather
// than text that is not a JSON number.
std::string two_decimals(double value) { return util::fixed_number(util::finite_or_zero(value), 2); }
std::string one_place(double value) { return util::fixed_number(util::finite_or_zero(value), 1); }

// Returns a complete JSON string literal with escaped content; an empty text becomes "".
std::string quoted(const std::string& text) { return '"' + util::json_escape(text) + '"'; }

// The general form of a single-precision figure, as the end-of-day briefing
// writes all of its own.
std::string general(float value) { return stream_number(static_cast<double>(value)); }

// Single precision matches the float figures the end-of-day briefing writes: 5,400,000 ms becomes
// 1.5f.
float hours_f(std::uint64_t ms) { return static_cast<float>(ms) / 3'600'000.0f; }

// Appends the live_system member with no leading separator, so the caller must write the comma
// first. The figures come from the orchestrator singleton's last stored metrics; uptime seconds
// are shown as hours, so 5,400 s appears as 1.5.
void write_live_system(std::string& out) {
    const intelligence::SystemMetrics m = intelligence::IntelligenceOrchestrator::get_instance().get_last_system_metrics();
    out += "\"live_system\":{\"cpu_percent\":" + one_place(m.cpu_percent) +
           ",\"memory_used_gb\":" + one_place(m.memory_used_gb) + ",\"memory_total_gb\":" + one_place(m.memory_total_gb) +
           ",\"active_app\":" + quoted(m.active_app) +
           ",\"uptime_hours\":" + one_place(static_cast<double>(m.uptime_seconds) / 3600.0) + ",\"top_processes\":[";
    // A comma is written before every process except the first, so an empty list gives [].
    for (std::size_t i = 0; i < m.top_processes.size(); ++i) {
        const auto& p = m.top_processes[i];
        if (i) out += ',';
        out += "{\"name\":" + quoted(p.name) + ",\"cpu_percent\":" + one_place(p.cpu_percent) +
               ",\"memory_mb\":" + one_place(p.memory_mb) + '}';
    }
    out += "]}";
}

// The narrative and confidence of one of the lens's answers, or nothing to
// show when it answered with its usage text: "learning:..." always does and
// "forecast:what do you predict" names no forecast, and a briefing must not
// present "I didn't understand the specific query" as what was learned.
struct LensAnswer {
    // Empty when the lens answered with usage text, and then written as "".
    std::string text;
    // The evidence count, which the identity block reports as trait_count.
    std::uint64_t count = 0;
    double confidence = 0.0;
};

// A usage answer becomes a default LensAnswer, so the briefing shows "" with count 0 and
// confidence 0.00 instead of the help text.
LensAnswer ask(const MirrorLens& lens, const std::string& question) {
    ExplanationResponse r = lens.explain(question);
    if (r.is_usage_answer()) return {};
    return {std::move(r.narrative), r.evidence_count, r.confidence};
}

}  // namespace

void WebHandler::install_briefing_day_routes() {
    install("/api/v1/briefing/daily", [this](const WebRequest& r) { return handle_daily_briefing_api(r); });
    // This handler receives only the path, which it checks itself.
    install("/api/v1/briefing/end-of-day", [this](const WebRequest& r) { return handle_end_of_day_api(r.path); });
}

// Members are written in a fixed order: activity, cognitive, identity, learned, forecasts,
// recommendations, system, decay, then live_system.
WebResponse WebHandler::handle_daily_briefing_api(const WebRequest&) {
    std::string out = "{\"status\":\"ok\",\"briefing\":{\"activity\":{";
    if (activity_store) {
        // The clock reads nanoseconds; day_totals works in milliseconds.
        const DayTotals t = day_totals(*activity_store, clock_->now_ns() / 1'000'000);
        out += "\"focus_hours\":" + one_place(static_cast<double>(t.total_ms) / kHourMs);
        // app_switches counts every session since the window start, unlike DayTotals::records.
        out += ",\"app_switches\":" + std::to_string(activity_store->sessions_since(t.window_start).size());
        out += ",\"files_edited\":" + std::to_string(activity_store->recent_files_since(t.window_start, 20).size());
        out += ",\"top_apps\":[";
        // Writes at most the five largest display names, already in descending order.
        for (std::size_t i = 0; i < t.apps.size() && i < 5; ++i) {
            if (i) out += ',';
            out += "{\"name\":" + quoted(t.apps[i].first) +
                   ",\"hours\":" + one_place(static_cast<double>(t.apps[i].second) / kHourMs) + '}';
        }
        out += "]}";
    } else {
        out += "\"focus_hours\":0,\"app_switches\":0,\"files_edited\":0,\"top_apps\":[]}";
    }

    if (mirror_lens) {
        const LensHealth h = mirror_lens->get_system_health();
        out += ",\"cognitive\":{\"knowledge_items\":" + std::to_string(h.knowledge_items) +
               ",\"identity_traits\":" + std::to_string(h.identity_traits) +
               ",\"decisions_made\":" + std::to_string(h.decisions_made) +
               ",\"forecasts_active\":" + std::to_string(h.forecasts_active) +
               ",\"meta_events\":" + std::to_string(h.meta_events) +
               ",\"overall_confidence\":" + two_decimals(h.overall_confidence) +
               ",\"learning_effectiveness\":" + two_decimals(h.learning_effectiveness) + '}';
        const LensAnswer identity = ask(*mirror_lens, "identity:entity_1");
        out += ",\"identity\":{\"summary\":" + quoted(identity.text) +
               ",\"trait_count\":" + std::to_string(identity.count) +
               ",\"confidence\":" + two_decimals(identity.confidence) + '}';
        const LensAnswer learned = ask(*mirror_lens, "learning:what have you learned today");
        out += ",\"learned\":{\"narrative\":" + quoted(learned.text) +
               ",\"confidence\":" + two_decimals(learned.confidence) + '}';
        const LensAnswer forecasts = ask(*mirror_lens, "forecast:what do you predict");
        out += ",\"forecasts\":{\"narrative\":" + quoted(forecasts.text) +
               ",\"confidence\":" + two_decimals(forecasts.confidence) + '}';
        out += ",\"recommendations\":[]";
        // Health is read a second time for the system block, so its figures can differ from the
        // cognitive block if the lens changed in between.
        const LensHealth again = mirror_lens->get_system_health();
        // Judged on the figure as written, so a non-finite average never reads healthy at 0.00.
        const double confidence = util::finite_or_zero(again.overall_confidence);
        // Both conditions must hold. An average of 0.51 with no knowledge items still reads
        // warming_up, and 0.50 exactly fails the strict comparison.
        const bool healthy = again.knowledge_items != 0 && confidence > 0.5;
        out += ",\"system\":{\"knowledge_health\":" + two_decimals(confidence) +
               ",\"learning_health\":" + two_decimals(again.learning_effectiveness) + ",\"status\":\"" +
               (healthy ? "healthy" : "warming_up") + "\"}";
    } else {
        out += ",\"cognitive\":{\"knowledge_items\":0,\"identity_traits\":0,\"decisions_made\":0,"
               "\"forecasts_active\":0,\"meta_events\":0,\"overall_confidence\":0,\"learning_effectiveness\":0}"
               ",\"identity\":{\"summary\":\"\",\"trait_count\":0,\"confidence\":0}"
               ",\"learned\":{\"narrative\":\"\",\"confidence\":0}"
               ",\"forecasts\":{\"narrative\":\"\",\"confidence\":0}"
               ",\"recommendations\":[]"
               ",\"system\":{\"knowledge_health\":0,\"learning_health\":0,\"status\":\"offline\"}";
    }

    if (knowledge_store) {
        const std::uint32_t decayed = knowledge_store->get_items_decayed();
        // A count of zero selects the fixed text; any other count is spelled out inside the
        // message.
        out += ",\"decay\":{\"items_decayed\":" + std::to_string(decayed) + ",\"message\":\"" +
               (decayed > 0 ? std::to_string(decayed) + " items lost confidence since last cycle"
                            : std::string("No items decayed this cycle")) +
               "\"}";
    } else {
        out += ",\"decay\":{\"items_decayed\":0,\"message\":\"Decay tracking offline\"}";
    }
    // write_live_system adds no separator of its own.
    out += ',';
    write_live_system(out);
    // Closes the briefing object and then the outer object.
    out += "}}";
    return json_response(std::move(out));
}

WebResponse WebHandler::handle_end_of_day_api(const std::string& path) {
    // The store check runs before the path check, so without a store even an unknown path gets the
    // ok reply with an empty briefing.
    if (!activity_store) {
        return json_response(R"({"status":"ok","briefing":{},"message":"Activity store unavailable"})");
    }
    // Only the text before any '?' must match exactly; with no '?' the whole path is compared, so
    // /end-of-day/x is refused.
    if (std::string_view(path).substr(0, path.find('?')) != "/api/v1/briefing/end-of-day") {
        return json_response(R"({"status":"error","message":"unknown end-of-day endpoint"})");
    }
    const std::uint64_t now_ms = clock_->now_ns() / 1'000'000;
    // One stamp serves generated_at_ms and every card's timestamp_ms, so they all agree.
    const std::string stamp = std::to_string(now_ms);
    const DayTotals t = day_totals(*activity_store, now_ms);

    // date holds the UTC day number as a string, such as "20000", not a calendar date.
    std::string out = "{\"status\":\"ok\",\"briefing\":{\"date\":\"" + std::to_string(t.day) +
                      "\",\"generated_at_ms\":" + stamp + ",\"insights\":[";
    bool first_card = true;
    // Takes members that are already formatted and closes the object with the shared timestamp.
    // first_card decides whether a comma is written first.
    auto card = [&](const std::string& members) {
        if (!first_card) out += ',';
        first_card = false;
        out += '{' + members + ",\"timestamp_ms\":" + stamp + '}';
    };
    if (!t.apps.empty()) {
        // Truncated, not rounded, to one decimal; trunc keeps a damaged total
        // far beyond any int from undefined behaviour.
        const float hours = std::trunc(hours_f(t.apps.front().second) * 10.0f) / 10.0f;
        card("\"type\":\"focus_pattern\",\"severity\":\"info\",\"title\":\"Primary focus\",\"message\":" +
             quoted("You spent most of your time in " + t.apps.front().first + " (" + general(hours) + " hours)"));
    }
    if (t.records > kManyApps) {
        const std::string n = std::to_string(t.records);
        card("\"type\":\"attention_cost\",\"severity\":\"medium\",\"title\":\"High context switching\",\"message\":"
             "\"You switched apps " + n + " times today\",\"impact\":\"App switched " + n + " times today\"");
    }
    // Counted once and reused in the summary, so the card and files_edited agree.
    const std::size_t edits = activity_store->recent_files_since(t.window_start, 10).size();
    if (edits > 0) {
        card("\"type\":\"file_activity\",\"severity\":\"info\",\"title\":\"Work completed\",\"message\":"
             "\"You worked on " + std::to_string(edits) + " files today\"");
    }

    out += "],\"ripple_traces\":[";
    if (attention_engine) {
        // At most three priorities, kept in the order the engine returns them.
        const std::vector<attention::AttentionPriority> top = attention_engine->get_top_priorities(3);
        for (std::size_t i = 0; i < top.size(); ++i) {
            const attention::AttentionPriority& p = top[i];
            const std::string id = std::to_string(p.entity_id);
            if (i) out += ',';
            out += "{\"entity_id\":" + id + ",\"description\":" + quoted(p.description) +
                   ",\"attention_score\":" + general(p.attention_score) + ",\"importance\":" + general(p.importance) +
                   ",\"time_sensitivity\":" + general(p.time_sensitivity) +
                   ",\"timestamp_ms\":" + std::to_string(p.timestamp_ns / 1'000'000);
            // Only importance above 0.7 offers a trace link. The same id string goes into the
            // query, so the link always matches entity_id.
            out += p.importance > 0.7f ? ",\"can_trace_ripple\":true,\"ripple_endpoint\":\"/api/v1/ripple/trace?entity_id=" + id + "\"}"
                                       : std::string(",\"can_trace_ripple\":false}");
        }
    }

    const std::size_t sessions = activity_store->sessions_since(t.window_start).size();
    // The total uses the ungrouped total_ms, the sum over all records, whatever regrouping did to
    // top_apps.
    out += "],\"summary\":{\"total_focus_hours\":" + general(hours_f(t.total_ms)) +
           ",\"app_switches\":" + std::to_string(sessions) + ",\"files_edited\":" + std::to_string(edits) +
           ",\"top_apps\":[";
    // At most three apps here, against five in the daily briefing, with hours in general notation
    // and not truncated.
    for (std::size_t i = 0; i < t.apps.size() && i < 3; ++i) {
        if (i) out += ',';
        out += "{\"name\":" + quoted(t.apps[i].first) + ",\"hours\":" + general(hours_f(t.apps[i].second)) + '}';
    }
    out += "]},\"recommendations\":[\"";
    // Exactly one recommendation is written, and the short-day check wins: a 3-hour day with 100
    // sessions reports only short focus time.
    if (t.total_ms < kShortDayMs) {
        out += "Focused work time was under 4 hours today";
    } else if (sessions >= kBusySessions) {
        out += "High session count (" + std::to_string(sessions) + " sessions today)";
    } else {
        out += "Focus and variety within typical range";
    }
    // Closes the recommendations array, the briefing and the outer object.
    out += "\"]}}";
    return json_response(std::move(out));
}

}  // namespace velmor::web
