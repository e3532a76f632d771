// Insight cards from a seeded journal (switching in the last hour, the peak
// hour of the day in local time, the recent files), the retired ranking, and
// the goal routes with and without a goal engine.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "intelligence/orchestration/goal_engine.h"
#include "web/journal_routes_fixture.h"

namespace velmor::web {
namespace {

using namespace velmor::web::testing;
using nlohmann::json;

// Fixture: JournalRoutes with its manual clock set to 20:00 local time in a zone with daylight
// saving, which the zone member holds for each test.
class InsightRoutes : public ::testing::Test, public JournalRoutes {
protected:
    // A summer evening, no daylight-saving change within the last day.
    InsightRoutes() : now_ms(local_ms(2026, 6, 10, 20)) { set_now(now_ms); }

    // Sends path with the given method, expects a 200 JSON reply and returns the raw body, so
    // tests can compare exact text including key order.
    std::string body(const std::string& path, const char* method = "GET") {
        WebRequest r = get(path);
        r.method = method;
        WebResponse reply = handler->handle_request(r);
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_EQ(reply.content_type, "application/json");
        return reply.body;
    }
    // Parsing with exceptions off turns bad JSON into a discarded value that fails is_object,
    // instead of throwing out of the test.
    json insights() {
        const std::string text = body("/api/v1/insights");
        json doc = json::parse(text, nullptr, false);
        EXPECT_TRUE(doc.is_object()) << text;
        return doc;
    }
    // n one-minute sessions of alternating applications, all begun and ended
    // within the last hour.
    std::vector<activity::AppSession> last_hour(int n) const {
        std::vector<activity::AppSession> out;
        for (int i = 0; i < n; ++i) {
            // Session i starts at now − 55 min + 90 s·i; with 31 sessions the last starts 45 min
            // later, at now − 10 min, and ends at now − 9 min, so all lie inside the hour.
            const std::uint64_t start = now_ms - 55 * kMinuteMs + static_cast<std::uint64_t>(i) * 90'000;
            // Alternating the two names makes every neighbouring pair differ; the expected cards
            // report n switches for n sessions.
            out.push_back({"", i % 2 ? "Terminal" : "Cursor", "", start, start + kMinuteMs});
        }
        return out;
    }
    // n sessions begun in the given local hour of today.
    std::vector<activity::AppSession> at_hour(int hour, int n) const {
        std::vector<activity::AppSession> out;
        for (int i = 0; i < n; ++i) {
            // Session i starts at minute 2 + 8i of the hour, so seven fit, the seventh starting at
            // :50 and ending at :55.
            const std::uint64_t start = local_ms(2026, 6, 10, hour, 2 + i * 8);
            out.push_back({"", i % 2 ? "Mail" : "Notes", "", start, start + 5 * kMinuteMs});
        }
        return out;
    }

    // Declared before now_ms, so the zone is already set when the constructor's local_ms computes
    // the clock; swapping the two would compute now in whatever zone the process had.
    ScopedTimeZone zone{kZoneWithDst};
    const std::uint64_t now_ms;
};

TEST_F(InsightRoutes, EmptyJournalAndNoJournal) {
    serve_sessions({});
    // An empty journal still answers ok with an empty array, a zero count and the handler clock's
    // time; the query string is ignored.
    EXPECT_EQ(body("/api/v1/insights?x=1"),
              "{\"status\":\"ok\",\"insights\":[],\"insight_count\":0,\"generated_at_ms\":" + std::to_string(now_ms) + "}");
    // Another path under insights gets an error body, yet status 200, as body() checks.
    EXPECT_EQ(body("/api/v1/insights/other"), R"({"status":"error","message":"unknown insight endpoint"})");
    // attach(nullptr) rebuilds the handler with no journal; the reply then carries a message and
    // has neither count nor timestamp.
    attach(nullptr);
    EXPECT_EQ(body("/api/v1/insights"), R"({"status":"ok","insights":[],"message":"Activity store unavailable"})");
}

// Traced on last_hour: more than 30 switches gives the high card with an impact line, 16 to 30 the
// medium card, 15 or fewer none.
TEST_F(InsightRoutes, SwitchingInTheLastHour) {
    const std::string now = std::to_string(now_ms);
    struct Case {
        int sessions;
        std::string card;  // empty: no attention card
    } cases[] = {
        {31,
         "{\"type\":\"attention_cost\",\"severity\":\"high\",\"title\":\"High context switching\",\"message\":\"You "
         "switched apps 31 times in the last hour\",\"impact\":\"This likely cost you about 15 minutes of "
         "focus\",\"actionable\":\"App switching rate is high (31 switches)\",\"timestamp_ms\":" +
             now + "}"},
        {30,
         "{\"type\":\"attention_cost\",\"severity\":\"medium\",\"title\":\"Moderate context switching\",\"message\":"
         "\"You switched apps 30 times in the last hour\",\"impact\":\"App switching rate is moderate (30 "
         "switches)\",\"timestamp_ms\":" +
             now + "}"},
        {16, "\"severity\":\"medium\""},
        {15, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sessions);
        // serve_sessions rebuilds the journal and the handler for each row, so rows do not share
        // data.
        serve_sessions(last_hour(c.sessions));
        const json doc = insights();
        const std::string text = doc.dump();
        ASSERT_TRUE(doc["insights"].is_array());
        if (c.card.empty()) {
            EXPECT_EQ(text.find("attention_cost"), std::string::npos) << text;
        } else {
            // A whole card is the first of the array; a fragment is in it.
            const std::string written = body("/api/v1/insights");
            // A whole card must directly follow the array's opening bracket, which proves it is
            // first; a fragment need only appear.
            const std::string wanted = c.card.front() == '{' ? "\"insights\":[" + c.card : c.card;
            EXPECT_NE(written.find(wanted), std::string::npos) << written;
            EXPECT_EQ(doc["insights"][0]["type"], "attention_cost");
        }
        // Every one of these also has its busiest hour above five starts.
        EXPECT_EQ(doc["insight_count"], doc["insights"].size()) << "the count is the number of cards";
    }
}

TEST_F(InsightRoutes, PeakHourInLocalTime) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> hours;  // local hour, sessions begun in it
        const char* hour;                        // nullptr: no card
    } cases[] = {
        {"six at two in the afternoon", {{14, 6}}, "14:00"},
        {"five are not enough", {{14, 5}}, nullptr},
        {"a tie goes to the earlier hour", {{14, 6}, {9, 6}}, "9:00"},
        {"the larger hour wins", {{9, 6}, {14, 7}}, "14:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<activity::AppSession> sessions;
        for (auto [hour, n] : c.hours) {
            for (auto& s : at_hour(hour, n)) sessions.push_back(s);
        }
        serve_sessions(sessions);
        const json doc = insights();
        // Five starts in an hour give no card; the peak card needs at least six.
        if (!c.hour) {
            EXPECT_EQ(doc["insight_count"], 0) << doc.dump();
            continue;
        }
        // With {14, 6} and {9, 6} both hours hold six starts and 9:00 is named, the earlier hour.
        ASSERT_EQ(doc["insight_count"], 1) << doc.dump();
        const json& card = doc["insights"][0];
        EXPECT_EQ(card["type"], "productivity_pattern");
        EXPECT_EQ(card["severity"], "info");
        EXPECT_EQ(card["title"], "Peak productivity time");
        // The hour is written as H:00 without a leading zero, e.g. 9:00.
        EXPECT_EQ(card["message"], std::string("You're most active around ") + c.hour);
        EXPECT_EQ(card["impact"], std::string("Peak activity occurs around ") + c.hour);
        EXPECT_EQ(card["timestamp_ms"], now_ms);
    }
    // Starts older than a day count for nothing.
    std::vector<activity::AppSession> old;
    for (int i = 0; i < 8; ++i) {
        // Eight starts a minute apart, 30 h before now: enough for the six-start threshold if they
        // counted.
        const std::uint64_t start = now_ms - 30 * kHourMs + static_cast<std::uint64_t>(i) * kMinuteMs;
        old.push_back({"", i % 2 ? "Mail" : "Notes", "", start, start + 30'000});
    }
    serve_sessions(old);
    EXPECT_EQ(insights()["insight_count"], 0);
}

TEST_F(InsightRoutes, RecentWorkNamesTheNewestFileAndCountsTheRest) {
    auto edit = [&](const std::string& name, std::uint64_t ago_ms) {
        // The card shows the third field, the bare name, not the full path.
        return activity::FileEdit{"file-" + name, "/home/u/" + name, name, now_ms - ago_ms};
    };
    JournalRecords one;
    // The 25-hour-old edit does not appear in the card, which names only the hour-old one, with
    // its quote marks JSON-escaped.
    one.edits = {edit("plan \"v2\".md", kHourMs), edit("old.txt", 25 * kHourMs)};
    serve(one);
    std::string text = body("/api/v1/insights");
    // The file card has neither impact nor actionable key.
    EXPECT_NE(text.find("{\"type\":\"file_activity\",\"severity\":\"info\",\"title\":\"Recent work\",\"message\":"
                        "\"You've been working on plan \\\"v2\\\".md\",\"timestamp_ms\":" +
                        std::to_string(now_ms) + "}"),
              std::string::npos)
        << text;

    JournalRecords six;
    // f0 is the newest edit at one minute ago, f5 the oldest at six.
    for (int i = 0; i < 6; ++i) six.edits.push_back(edit("f" + std::to_string(i) + ".cpp", (i + 1) * kMinuteMs));
    serve(six);
    const json doc = insights();
    // No sessions, so only the file card appears.
    ASSERT_EQ(doc["insight_count"], 1);
    EXPECT_EQ(doc["insights"][0]["message"], "You've been working on f0.cpp and 4 other files");
}

TEST_F(InsightRoutes, AllThreeCardsInOrder) {
    JournalRecords records;
    records.sessions = last_hour(31);
    records.edits = {{"file-a", "/a/main.cpp", "main.cpp", now_ms - kMinuteMs}};
    serve(records);
    const json doc = insights();
    // The cards keep a fixed order: attention cost, peak hour, then files.
    ASSERT_EQ(doc["insights"].size(), 3u) << doc.dump();
    EXPECT_EQ(doc["insight_count"], 3);
    EXPECT_EQ(doc["insights"][0]["type"], "attention_cost");
    EXPECT_EQ(doc["insights"][1]["type"], "productivity_pattern");
    // The 31 last_hour starts fall between 19:05 and 19:50 local, so the peak is 19:00.
    EXPECT_EQ(doc["insights"][1]["message"], "You're most active around 19:00");
    EXPECT_EQ(doc["insights"][2]["type"], "file_activity");
}

TEST_F(InsightRoutes, RankedInsightsAreRemovedForAnyMethod) {
    serve_sessions({});
    const std::string removed =
        R"({"status":"removed","message":"InsightBuilder and InsightRankingEngine removed: they fabricated relevance and novelty scores from string length"})";
    // The retired route gives the same fixed body for every method, with status 200, as body()
    // checks.
    for (const char* method : {"GET", "POST", "DELETE"}) {
        EXPECT_EQ(body("/api/v1/insights/ranked", method), removed) << method;
    }
    // Sub-paths and queries under ranked get the same answer.
    EXPECT_EQ(body("/api/v1/insights/ranked/top?n=3"), removed);
}

TEST_F(InsightRoutes, GoalRoutesWithoutAnEngine) {
    serve_sessions({});
    const std::string none = R"({"status":"ok","goals":[],"message":"Goal engine not available"})";
    EXPECT_EQ(body("/api/v1/goals"), none);
    EXPECT_EQ(body("/api/v1/goals/other"), none) << "the engine is checked before the path";
    const std::string offline = R"({"status":"error","message":"goal engine offline"})";
    // The alignment route, by GET or by POST, answers offline instead, a body different from the
    // list route's.
    EXPECT_EQ(body("/api/v1/goals/alignment"), offline);
    EXPECT_EQ(body("/api/v1/goals/alignment", "POST"), offline);
}

class GoalRoutes : public InsightRoutes {
protected:
    // The engine's clock stands an hour behind the handler's, so a goal it
    // still holds active has expired by the time the route writes it.
    GoalRoutes() : engine(engine_clock) {
        // Nanoseconds are milliseconds × 1,000,000; the engine's clock reads now − 1 h.
        engine_clock.set_now_ns((now_ms - kHourMs) * 1'000'000);
        serve_sessions({});
        // Set after serve_sessions, since attach builds a new handler that would not carry the
        // pointer.
        handler->goal_engine = &engine;
    }

    velmor::testing::ManualClock engine_clock;
    // Declared after engine_clock, which it is built with, so the clock exists first.
    intelligence::GoalEngine engine;
};

TEST_F(GoalRoutes, BothShapesOfTheActiveGoals) {
    const std::uint64_t created_ns = (now_ms - 2 * kHourMs) * 1'000'000;
    intelligence::Goal watch;
    watch.objective = "Watch \"build\"";
    watch.type = intelligence::GoalType::INVESTIGATION;
    watch.source = intelligence::GoalSource::USER;
    watch.priority = 0.4f;
    watch.entity_ids = {1, 2};
    watch.domain_ids = {3};
    watch.created_at_ns = created_ns;
    // create_goal returns the new id, 1 here as the expected JSON shows; the update then sets the
    // expiry and the progress.
    watch.id = engine.create_goal(watch);
    watch.expires_at_ns = 0;  // never; only an update can say so
    watch.progress = 0.5f;
    engine.update_goal(watch);

    intelligence::Goal steps;
    steps.objective = "Ship";
    steps.milestones = {"a", "b", "c", "d"};
    steps.completed_milestones = {"b"};
    steps.created_at_ns = created_ns;
    // Expires 50 min before the handler's now but 10 min after the engine's, so the engine still
    // holds it active while the route writes remaining_ms = −50 min = −3,000,000.
    steps.expires_at_ns = (now_ms - 50 * kMinuteMs) * 1'000'000;
    engine.create_goal(steps);

    // The list route writes times in ms, the alignment route in ns.
    const std::string created = std::to_string(created_ns / 1'000'000);
    const std::string expires = std::to_string(now_ms - 50 * kMinuteMs);
    // List shape: type and source by name, alignment counts, milestone_progress 1 with no
    // milestones, and no expiry keys when the expiry is 0.
    const std::string first =
        "{\"id\":1,\"objective\":\"Watch \\\"build\\\"\",\"type\":\"INVESTIGATION\",\"source\":\"USER\","
        "\"priority\":0.4,\"progress\":0.5,\"is_satisfied\":false,"
        "\"alignment\":{\"entity_count\":2,\"domain_count\":1,\"milestone_progress\":1},\"milestones\":[],"
        "\"created_at_ms\":" + created + "}";
    // Ship sets no type, source or priority and is written as MONITORING, SYSTEM and 0; one of
    // four milestones done gives 0.25.
    const std::string second =
        "{\"id\":2,\"objective\":\"Ship\",\"type\":\"MONITORING\",\"source\":\"SYSTEM\",\"priority\":0,"
        "\"progress\":0,\"is_satisfied\":false,"
        "\"alignment\":{\"entity_count\":0,\"domain_count\":0,\"milestone_progress\":0.25},"
        "\"milestones\":[{\"text\":\"a\",\"completed\":false},{\"text\":\"b\",\"completed\":true},"
        "{\"text\":\"c\",\"completed\":false},{\"text\":\"d\",\"completed\":false}],"
        "\"created_at_ms\":" + created + ",\"expires_at_ms\":" + expires + ",\"remaining_ms\":-3000000}";
    const std::string tail = "],\"goal_count\":2,\"generated_at_ms\":" + std::to_string(now_ms) +
                             ",\"statistics\":{\"total_goals\":2,\"active_goals\":2,\"satisfied_goals\":0}}";
    // The engine's order is its own.
    const std::string goals = body("/api/v1/goals?x=1");
    // Either order passes; the rest of the text must match exactly.
    EXPECT_TRUE(goals == "{\"status\":\"ok\",\"goals\":[" + first + "," + second + tail ||
                goals == "{\"status\":\"ok\",\"goals\":[" + second + "," + first + tail)
        << goals;
    EXPECT_EQ(body("/api/v1/goals/other"), R"({"status":"error","message":"unknown goals endpoint"})");

    // Alignment shape: type and source as numbers, priority and progress with two decimals, times
    // in ns, and expires_at_ns written even when 0.
    const std::string first_aligned =
        "{\"id\":1,\"objective\":\"Watch \\\"build\\\"\",\"type\":1,\"source\":0,\"priority\":0.40,"
        "\"progress\":0.50,\"is_satisfied\":false,\"entity_count\":2,\"domain_count\":1,"
        "\"milestone_count\":0,\"completed_milestones\":0,\"created_at_ns\":" + std::to_string(created_ns) +
        ",\"expires_at_ns\":0}";
    const std::string second_aligned =
        "{\"id\":2,\"objective\":\"Ship\",\"type\":0,\"source\":1,\"priority\":0.00,\"progress\":0.00,"
        "\"is_satisfied\":false,\"entity_count\":0,\"domain_count\":0,\"milestone_count\":4,"
        "\"completed_milestones\":1,\"created_at_ns\":" + std::to_string(created_ns) +
        ",\"expires_at_ns\":" + std::to_string((now_ms - 50 * kMinuteMs) * 1'000'000) + "}";
    const std::string aligned_tail = "],\"statistics\":{\"total\":2,\"active\":2,\"satisfied\":0}}";
    const std::string aligned = body("/api/v1/goals/alignment", "POST");
    EXPECT_TRUE(aligned == "{\"status\":\"ok\",\"goals\":[" + first_aligned + "," + second_aligned + aligned_tail ||
                aligned == "{\"status\":\"ok\",\"goals\":[" + second_aligned + "," + first_aligned + aligned_tail)
        << aligned;

    // A satisfied goal leaves both lists and joins the count.
    engine.mark_goal_satisfied(1);
    const json doc = json::parse(body("/api/v1/goals"));
    // goal_count counts active goals only, 1 of 2, while the statistics keep the total.
    EXPECT_EQ(doc["goal_count"], 1);
    EXPECT_EQ(doc["statistics"], json({{"total_goals", 2}, {"active_goals", 1}, {"satisfied_goals", 1}}));
}

}  // namespace
}  // namespace velmor::web
