// The last few days of application focus summarised for the web interface:
// totals, peak hour and weekday, context switching, the day-by-day breakdown
// and the leading applications, all counted in local time from the journal.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "activity/activity_store.h"
#include "briefing/journal_names.h"
#include "util/json_escape.h"
#include "web/request_helpers.h"
#include "web/web_handler.h"

namespace velmor::web {

namespace {

constexpr std::uint64_t kDayMs = 86'400'000;
constexpr double kHourMs = 3'600'000.0;
constexpr const char* kFullDay[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kShortDay[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

using Totals = std::map<std::string, std::uint64_t>;

// Sums of durations stop at the largest figure instead of wrapping round.
void add(std::uint64_t& total, std::uint64_t ms) { total = ms > UINT64_MAX - total ? UINT64_MAX : total + ms; }

// Local calendar fields of a time in ms; false when the C library cannot
// place it (years beyond what it represents).
bool local_tm(std::uint64_t ms, struct tm& out) {
    const auto seconds = static_cast<time_t>(ms / 1000);
    return localtime_r(&seconds, &out) != nullptr;
}

std::string date_text(const struct tm& t) {
    char buf[48];  // room for any int in each field
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return buf;
}

// The midnight `days_ahead` local days after the date of `t` (fields as
// localtime_r gave them), daylight saving left to the C library; false when it
// cannot be represented. `t` is updated to that midnight's normalised fields.
bool local_midnight(struct tm& t, int days_ahead, std::uint64_t& out_ms) {
    t.tm_mday += days_ahead;
    t.tm_hour = 0;
    t.tm_min = 0;
    t.tm_sec = 0;
    t.tm_isdst = -1;
    const time_t seconds = mktime(&t);
    if (seconds == static_cast<time_t>(-1) || seconds < 0) return false;
    out_ms = static_cast<std::uint64_t>(seconds) * 1000;
    return true;
}

std::vector<std::pair<std::string, std::uint64_t>> sorted(const Totals& totals) {
    std::vector<std::pair<std::string, std::uint64_t>> list(totals.begin(), totals.end());
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return list;
}

struct Day {
    std::string date;
    std::uint64_t midnight_ms = 0;
    struct tm fields {};
};

}  // namespace

WebResponse WebHandler::handle_historical_patterns_api(const std::string& path) {
    const auto days = static_cast<int>(detail::clamped_int_param(path, "days", 1, 30, 7));
    if (!activity_store) {
        return json_response(R"({"status":"ok","patterns":[],"message":"activity store offline"})");
    }

    const std::uint64_t now_ms = clock_->now_ns() / 1'000'000;
    const std::uint64_t window_ms = static_cast<std::uint64_t>(days) * kDayMs;

    // The listed days, oldest first, and the span they cover: a session's
    // pieces outside it are never listed, so the split below never walks them
    // (a session recorded as starting decades ago costs one step, not thousands).
    std::vector<Day> list;
    struct tm today {};
    if (local_tm(now_ms, today)) {
        for (int k = days - 1; k >= 0; --k) {
            Day day;
            day.fields = today;
            if (!local_midnight(day.fields, -k, day.midnight_ms)) continue;
            day.date = date_text(day.fields);
            list.push_back(std::move(day));
        }
    }
    std::uint64_t span_start = 0, span_end = 0;
    if (!list.empty()) {
        span_start = list.front().midnight_ms;
        struct tm next = list.back().fields;
        if (!local_midnight(next, 1, span_end)) span_end = list.back().midnight_ms + kDayMs;
    }

    std::map<int, std::uint64_t> hour_totals, weekday_totals;
    Totals app_totals, day_totals;
    std::map<std::string, Totals> day_app_totals;
    std::uint64_t total_focus = 0;
    std::uint64_t counted = 0;

    for (const activity::AppSession& session : activity_store->sessions_since(now_ms > window_ms ? now_ms - window_ms : 0)) {
        const std::uint64_t start = session.start_ms;
        const std::uint64_t end = session.end_ms != 0 ? session.end_ms : now_ms;
        // An end before the start is a damaged record: it has no length to
        // count, and end - start would wrap to nearly 2^64.
        if (end <= start) continue;
        const std::uint64_t duration = end - start;
        struct tm at {};
        if (!local_tm(start, at)) continue;
        const std::string name = briefing::abstract_app_name(session.app_name);

        add(hour_totals[at.tm_hour], duration);
        add(weekday_totals[at.tm_wday], duration);
        add(app_totals[name], duration);

        std::uint64_t t = std::max(start, span_start);
        const std::uint64_t split_end = std::min(end, span_end);
        while (t < split_end) {
            struct tm fields {};
            if (!local_tm(t, fields)) break;
            const std::string date = date_text(fields);
            std::uint64_t midnight = 0;
            // The next midnight always lies ahead; should the C library say
            // otherwise, a fixed day keeps the walk moving.
            if (!local_midnight(fields, 1, midnight) || midnight <= t) midnight = t + kDayMs;
            const std::uint64_t piece_end = std::min(midnight, split_end);
            add(day_totals[date], piece_end - t);
            add(day_app_totals[date][name], piece_end - t);
            t = piece_end;
        }

        add(total_focus, duration);
        ++counted;
    }

    int peak_hour = -1;
    std::uint64_t peak_hour_ms = 0;
    for (const auto& [hour, ms] : hour_totals) {
        if (peak_hour < 0 || ms > peak_hour_ms) {
            peak_hour = hour;
            peak_hour_ms = ms;
        }
    }
    int peak_day = -1;
    std::uint64_t peak_day_ms = 0;
    for (const auto& [weekday, ms] : weekday_totals) {
        if (peak_day < 0 || ms > peak_day_ms) {
            peak_day = weekday;
            peak_day_ms = ms;
        }
    }
    const auto apps = sorted(app_totals);

    std::vector<std::string> patterns;
    if (peak_hour >= 0) {
        patterns.push_back("Peak hour: " + std::to_string(peak_hour) + ":00 (" +
                           one_decimal(static_cast<double>(peak_hour_ms) / kHourMs) + "h across " +
                           std::to_string(days) + " days)");
    }
    if (peak_day >= 0) patterns.push_back(std::string("Busiest weekday: ") + kFullDay[peak_day]);
    if (!apps.empty() && total_focus != 0) {
        // In whole numbers: a share of exactly 29% must not print as 28.
        const auto share = static_cast<std::uint64_t>(static_cast<unsigned __int128>(apps.front().second) * 100 /
                                                      total_focus);
        patterns.push_back("Most time in " + apps.front().first + " (" + std::to_string(share) + "%)");
    }
    const double focus_hours = static_cast<double>(total_focus) / kHourMs;
    if (focus_hours > 0) {
        const double rate = static_cast<double>(counted) / focus_hours;
        if (rate > 20) {
            patterns.push_back("High context switching (" + std::to_string(static_cast<std::uint64_t>(rate)) + "/hr)");
        } else if (rate < 5) {
            patterns.push_back("Long focus stretches (" + std::to_string(static_cast<std::uint64_t>(rate)) +
                               " switches/hr)");
        }
    }

    std::string body = "{\"status\":\"ok\",\"days\":" + std::to_string(days) +
                       ",\"total_sessions\":" + std::to_string(counted) +
                       ",\"total_focus_hours\":" + one_decimal(focus_hours) +
                       ",\"peak_hour\":" + std::to_string(peak_hour) + ",\"peak_day\":\"" +
                       (peak_day >= 0 ? kFullDay[peak_day] : "\xE2\x80\x94") + "\",\"context_switches_per_day\":" +
                       (total_focus == 0 ? "0.0" : one_decimal(static_cast<double>(counted) / days)) +
                       ",\"patterns\":[";
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (i) body += ',';
        body += "\"" + util::json_escape(patterns[i]) + "\"";
    }
    body += "],\"hourly_distribution\":[";
    for (int hour = 0; hour < 24; ++hour) {
        if (hour) body += ',';
        auto it = hour_totals.find(hour);
        body += std::to_string(it == hour_totals.end() ? 0 : it->second);
    }
    body += "],\"daily_breakdown\":[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Day& day = list[i];
        if (i) body += ',';
        auto total = day_totals.find(day.date);
        body += "{\"date\":\"" + day.date + "\",\"label\":\"" + kShortDay[day.fields.tm_wday] + " " +
                std::to_string(day.fields.tm_mday) +
                "\",\"focus_ms\":" + std::to_string(total == day_totals.end() ? 0 : total->second) + ",\"top_apps\":[";
        auto per_app = day_app_totals.find(day.date);
        if (per_app != day_app_totals.end()) {
            const auto top = sorted(per_app->second);
            for (std::size_t j = 0; j < top.size() && j < 3; ++j) {
                if (j) body += ',';
                body += "{\"name\":\"" + util::json_escape(top[j].first) + "\",\"ms\":" + std::to_string(top[j].second) +
                        "}";
            }
        }
        body += "]}";
    }
    body += "],\"top_apps\":[";
    for (std::size_t i = 0; i < apps.size() && i < 10; ++i) {
        if (i) body += ',';
        body += "{\"name\":\"" + util::json_escape(apps[i].first) +
                "\",\"hours\":" + one_decimal(static_cast<double>(apps[i].second) / kHourMs) +
                ",\"ms\":" + std::to_string(apps[i].second) + "}";
    }
    body += "]}";
    return json_response(std::move(body));
}

}  // namespace velmor::web
