// Insight cards from the activity journal, and the goal engine's goals. The
// cards read the last hour and the last day in local time; the goal routes
// answer for a missing engine as the daemon builds none.

#include <time.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity_store.h"
#include "intelligence/orchestration/goal_engine.h"
#include "util/checked_number.h"
#include "util/fixed_number.h"
#include "util/json_escape.h"
#include "web/request_helpers.h"
#include "web/web_handler.h"

namespace velmor::web {

namespace insight_cards {

constexpr std::uint64_t kHourMs = 3'600'000;
constexpr std::uint64_t kDayMs = 86'400'000;

// Clamps at zero instead of wrapping, so a window longer than the time since the epoch starts from
// zero.
std::uint64_t since(std::uint64_t now_ms, std::uint64_t span_ms) { return now_ms > span_ms ? now_ms - span_ms : 0; }

// Gives the whole path when there is no '?', because find returns npos and substr(0, npos) keeps
// everything.
std::string_view before_query(const std::string& path) { return std::string_view(path).substr(0, path.find('?')); }

// Turns the session count the caller passes for the last hour into a card: above 30 it is high
// severity with an impact of n / 2 minutes (40 sessions give 20), 16 to 30 is medium, and anything
// lower gives no card.
std::string attention_card(std::size_t n, const std::string& now) {
    const std::string count = std::to_string(n);
    const std::string message = "\"message\":\"You switched apps " + count + " times in the last hour\"";
    if (n > 30) {
        return "{\"type\":\"attention_cost\",\"severity\":\"high\",\"title\":\"High context switching\"," + message +
               ",\"impact\":\"This likely cost you about " + std::to_string(n / 2) +
               " minutes of focus\",\"actionable\":\"App switching rate is high (" + count +
               " switches)\",\"timestamp_ms\":" + now + "}";
    }
    if (n >= 16) {
        return "{\"type\":\"attention_cost\",\"severity\":\"medium\",\"title\":\"Moderate context switching\"," +
               message + ",\"impact\":\"App switching rate is moderate (" + count + " switches)\",\"timestamp_ms\":" +
               now + "}";
    }
    // An empty string means "no card"; handle_insight_api drops empty results, so this must stay
    // empty rather than become an empty JSON object.
    return {};
}

// The local hour with most session starts of the day, earliest on a tie;
// nothing unless it holds more than five.
std::string peak_card(const std::vector<activity::AppSession>& sessions, const std::string& now) {
    // Counts session starts per local hour, indexed 0 to 23.
    std::array<std::size_t, 24> starts{};
    for (const activity::AppSession& s : sessions) {
        // A start of zero is skipped instead of being counted in the hour of the epoch.
        if (s.start_ms == 0) continue;
        const auto seconds = static_cast<time_t>(s.start_ms / 1000);
        struct tm local {};
        // The range check comes before the index below, so a failed or odd conversion can never
        // write outside the array.
        if (!localtime_r(&seconds, &local) || local.tm_hour < 0 || local.tm_hour > 23) continue;
        ++starts[static_cast<std::size_t>(local.tm_hour)];
    }
    // Starting from hour 0 and replacing only on a strictly greater count keeps the earliest hour
    // on a tie: 7 starts at both 9 and 14 give 9.
    std::size_t peak = 0;
    for (std::size_t h = 1; h < starts.size(); ++h) {
        if (starts[h] > starts[peak]) peak = h;
    }
    // This also covers a day with no sessions, where every count and therefore the peak is zero.
    if (starts[peak] <= 5) return {};
    const std::string hour = std::to_string(peak) + ":00";
    return "{\"type\":\"productivity_pattern\",\"severity\":\"info\",\"title\":\"Peak productivity time\","
           "\"message\":\"You're most active around " +
           hour + "\",\"impact\":\"Peak activity occurs around " + hour + "\",\"timestamp_ms\":" + now + "}";
}

// Names the first edit in the list and counts the rest: three edits read "X and 2 other files".
// The whole message is escaped, so a basename with quotes cannot break the JSON.
std::string recent_work_card(const std::vector<activity::FileEdit>& edits, const std::string& now) {
    if (edits.empty()) return {};
    std::string message = "You've been working on " + edits.front().basename;
    if (edits.size() >= 2) message += " and " + std::to_string(edits.size() - 1) + " other files";
    return "{\"type\":\"file_activity\",\"severity\":\"info\",\"title\":\"Recent work\",\"message\":\"" +
           util::json_escape(message) + "\",\"timestamp_ms\":" + now + "}";
}

// A milestone counts as completed when any entry of completed_milestones has the same text, so two
// milestones with equal text are both marked together.
std::string milestone_list(const intelligence::Goal& goal) {
    std::string out = "[";
    for (std::size_t i = 0; i < goal.milestones.size(); ++i) {
        const std::string& text = goal.milestones[i];
        bool completed = false;
        for (const std::string& done : goal.completed_milestones) completed = completed || done == text;
        if (i) out += ',';
        out += "{\"text\":\"" + util::json_escape(text) + "\",\"completed\":" + (completed ? "true" : "false") + "}";
    }
    return out + "]";
}

// With no milestones the progress is 1.0; otherwise it is completed entries over milestones, so 2
// of 4 gives 0.5.
std::string goal_object(const intelligence::Goal& goal, std::uint64_t now_ms) {
    const float milestone_progress =
        goal.milestones.empty() ? 1.0f
                                : static_cast<float>(goal.completed_milestones.size()) /
                                      static_cast<float>(goal.milestones.size());
    std::string out = "{\"id\":" + std::to_string(goal.id);
    out += ",\"objective\":\"" + util::json_escape(goal.objective) + "\"";
    out += ",\"type\":\"" + std::string(intelligence::goal_type_to_string(goal.type)) + "\"";
    out += ",\"source\":\"" + std::string(intelligence::goal_source_to_string(goal.source)) + "\"";
    out += ",\"priority\":" + stream_number(goal.priority);
    out += ",\"progress\":" + stream_number(goal.progress);
    out += std::string(",\"is_satisfied\":") + (goal.is_satisfied ? "true" : "false");
    out += ",\"alignment\":{\"entity_count\":" + std::to_string(goal.entity_ids.size());
    out += ",\"domain_count\":" + std::to_string(goal.domain_ids.size());
    out += ",\"milestone_progress\":" + stream_number(milestone_progress) + "}";
    out += ",\"milestones\":" + milestone_list(goal);
    // Nanoseconds become milliseconds by integer division, dropping the remainder.
    out += ",\"created_at_ms\":" + std::to_string(goal.created_at_ns / 1'000'000);
    // An expiry of zero means the goal never expires, so expires_at_ms and remaining_ms are left
    // out entirely.
    if (goal.expires_at_ns != 0) {
        const std::uint64_t expires_ms = goal.expires_at_ns / 1'000'000;
        // Both are below 2^64 / 10^6, so the difference fits a signed figure:
        // an expired goal has a negative remainder, not a wrapped one.
        const std::int64_t remaining = static_cast<std::int64_t>(expires_ms) - static_cast<std::int64_t>(now_ms);
        out += ",\"expires_at_ms\":" + std::to_string(expires_ms);
        out += ",\"remaining_ms\":" + std::to_string(remaining);
    }
    // satisfied_at_ms appears only when the goal is satisfied and a time was recorded; a satisfied
    // goal with a zero time omits it.
    if (goal.is_satisfied && goal.satisfied_at_ns != 0) {
        out += ",\"satisfied_at_ms\":" + std::to_string(goal.satisfied_at_ns / 1'000'000);
    }
    return out + "}";
}

// Unlike goal_object, type and source are written as their raw enum numbers and the times stay in
// nanoseconds, each emitted even when zero. Priority and progress pass through finite_or_zero
// before being printed with two decimals.
std::string alignment_object(const intelligence::Goal& goal) {
    std::string out = "{\"id\":" + std::to_string(goal.id);
    out += ",\"objective\":\"" + util::json_escape(goal.objective) + "\"";
    out += ",\"type\":" + std::to_string(static_cast<std::uint32_t>(goal.type));
    out += ",\"source\":" + std::to_string(static_cast<std::uint32_t>(goal.source));
    out += ",\"priority\":" + util::fixed_number(util::finite_or_zero(goal.priority), 2);
    out += ",\"progress\":" + util::fixed_number(util::finite_or_zero(goal.progress), 2);
    out += std::string(",\"is_satisfied\":") + (goal.is_satisfied ? "true" : "false");
    out += ",\"entity_count\":" + std::to_string(goal.entity_ids.size());
    out += ",\"domain_count\":" + std::to_string(goal.domain_ids.size());
    out += ",\"milestone_count\":" + std::to_string(goal.milestones.size());
    out += ",\"completed_milestones\":" + std::to_string(goal.completed_milestones.size());
    out += ",\"created_at_ns\":" + std::to_string(goal.created_at_ns);
    out += ",\"expires_at_ns\":" + std::to_string(goal.expires_at_ns);
    return out + "}";
}

}  // namespace insight_cards

// Each route hands its handler either the whole request or only its path; the insight and goal
// handlers recheck that path themselves.
void WebHandler::install_insight_routes() {
    install("/api/v1/insights/ranked", [this](const WebRequest& r) { return handle_insights_ranked_api(r); });
    install("/api/v1/insights", [this](const WebRequest& r) { return handle_insight_api(r.path); });
    install("/api/v1/goals/alignment", [this](const WebRequest& r) { return handle_goal_alignment_api(r); });
    install("/api/v1/goals", [this](const WebRequest& r) { return handle_goals_api(r.path); });
}

// With no activity store the answer is still status ok with no insights, so the interface shows an
// empty list instead of an error.
WebResponse WebHandler::handle_insight_api(const std::string& path) {
    if (!activity_store) {
        return json_response(R"({"status":"ok","insights":[],"message":"Activity store unavailable"})");
    }
    // Only the exact route, ignoring any query, is served: "/api/v1/insights/other" reaches this
    // handler but gets an error body.
    if (insight_cards::before_query(path) != "/api/v1/insights") {
        return json_response(R"({"status":"error","message":"unknown insight endpoint"})");
    }

    // One timestamp is taken here and reused for every window, each card's timestamp_ms and
    // generated_at_ms, so they all agree.
    const std::uint64_t now_ms = clock_->now_ns() / 1'000'000;
    const std::string now = std::to_string(now_ms);
    using insight_cards::since;
    // Only the number of sessions in the last hour is kept, and it feeds the attention card.
    const std::size_t last_hour = activity_store->sessions_since(since(now_ms, insight_cards::kHourMs)).size();
    std::vector<std::string> cards;
    // The candidates are built in a fixed order (attention, peak hour over the last day, recent
    // files over the last day), and that order is the order of the cards in the reply.
    for (std::string card : {insight_cards::attention_card(last_hour, now),
                             insight_cards::peak_card(activity_store->sessions_since(since(now_ms, insight_cards::kDayMs)), now),
                             insight_cards::recent_work_card(
                                 activity_store->recent_files_since(since(now_ms, insight_cards::kDayMs), 5), now)}) {
        // Dropping empties here keeps insight_count equal to the number of cards actually sent.
        if (!card.empty()) cards.push_back(std::move(card));
    }

    std::string out = "{\"status\":\"ok\",\"insights\":[";
    for (std::size_t i = 0; i < cards.size(); ++i) {
        if (i) out += ',';
        out += cards[i];
    }
    out += "],\"insight_count\":" + std::to_string(cards.size()) + ",\"generated_at_ms\":" + now + "}";
    return json_response(std::move(out));
}

// Answers a fixed "removed" body whatever the request holds.
WebResponse WebHandler::handle_insights_ranked_api(const WebRequest&) {
    return json_response(
        R"({"status":"removed","message":"InsightBuilder and InsightRankingEngine removed: they fabricated relevance and novelty scores from string length"})");
}

// A missing engine gets status ok with no goals, matching how the insights route treats a missing
// store.
WebResponse WebHandler::handle_goals_api(const std::string& path) {
    if (!goal_engine) return json_response(R"({"status":"ok","goals":[],"message":"Goal engine not available"})");
    if (insight_cards::before_query(path) != "/api/v1/goals") {
        return json_response(R"({"status":"error","message":"unknown goals endpoint"})");
    }
    const std::uint64_t now_ms = clock_->now_ns() / 1'000'000;
    // The list holds only the engine's active goals, while the statistics below come from its
    // separate counters, so total_goals can exceed goal_count.
    const std::vector<intelligence::Goal> goals = goal_engine->get_active_goals();
    std::string out = "{\"status\":\"ok\",\"goals\":[";
    for (std::size_t i = 0; i < goals.size(); ++i) {
        if (i) out += ',';
        out += insight_cards::goal_object(goals[i], now_ms);
    }
    out += "],\"goal_count\":" + std::to_string(goals.size());
    out += ",\"generated_at_ms\":" + std::to_string(now_ms);
    out += ",\"statistics\":{\"total_goals\":" + std::to_string(goal_engine->get_goal_count());
    out += ",\"active_goals\":" + std::to_string(goal_engine->get_active_goal_count());
    out += ",\"satisfied_goals\":" + std::to_string(goal_engine->get_satisfied_goal_count()) + "}}";
    return json_response(std::move(out));
}

// Unlike the goals route, a missing engine here answers status error, and the path is not checked.
WebResponse WebHandler::handle_goal_alignment_api(const WebRequest&) {
    if (!goal_engine) return json_response(R"({"status":"error","message":"goal engine offline"})");
    const std::vector<intelligence::Goal> goals = goal_engine->get_active_goals();
    std::string out = "{\"status\":\"ok\",\"goals\":[";
    for (std::size_t i = 0; i < goals.size(); ++i) {
        if (i) out += ',';
        out += insight_cards::alignment_object(goals[i]);
    }
    out += "],\"statistics\":{\"total\":" + std::to_string(goal_engine->get_goal_count());
    out += ",\"active\":" + std::to_string(goal_engine->get_active_goal_count());
    out += ",\"satisfied\":" + std::to_string(goal_engine->get_satisfied_goal_count()) + "}}";
    return json_response(std::move(out));
}

}  // namespace velmor::web
