// The daily and end-of-day briefings over a real journal on a manual clock:
// the UTC window, the regrouped application totals, every member in order and
// number form, the thresholds of the cards and the recommendation, the ripple
// traces of a real attention engine, and the lens and store sections with and
// without their collaborators.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "event_bus/event_bus.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/orchestration/intelligence_orchestrator.h"
#include "journal_routes_fixture.h"
#include "perception/attention_engine.h"
#include "perception/importance_model.h"
#include "web/mirror_lens.h"

namespace velmor::web::testing {
namespace day_briefing_test {

using nlohmann::json;

constexpr std::uint64_t kDay = 20435;  // the UTC day number of "now"
// The UTC midnight that opens the day of "now": the day number times the 86,400,000 milliseconds
// in a day.
constexpr std::uint64_t kDayStartMs = kDay * 86'400'000;
// The UTC midnight one day earlier. The sessions below start here because the daily briefing
// counts the UTC day before today.
constexpr std::uint64_t kYesterday = kDayStartMs - 86'400'000;
// Ten hours into today. Every generated_at_ms and timestamp_ms expected below equals this value.
constexpr std::uint64_t kNowMs = kDayStartMs + 10 * kHourMs;

// Only the application name and the start and end times matter to the briefings, so the other
// string fields stay empty. The end is start plus length.
activity::AppSession session(const std::string& app, std::uint64_t start_ms, std::uint64_t length_ms) {
    return {"", app, "", start_ms, start_ms + length_ms};
}

// Seven applications in the window (Safari under two raw names), one session
// just before it, and thirty file edits.
JournalRecords seven_apps() {
    JournalRecords r;
    // The shared helper lays out the seven-application sessions from yesterday's UTC midnight.
    r.sessions = velmor::testing::seven_app_sessions(kYesterday);
    // Each edit is one minute after the last, from today's midnight. Each has its own id, built
    // from its timestamp, and its own path.
    for (int i = 0; i < 30; ++i) {
        const std::uint64_t t = kDayStartMs + static_cast<std::uint64_t>(i) * kMinuteMs;
        r.edits.push_back({"file-" + std::to_string(t), "/home/u/f" + std::to_string(i), "f" + std::to_string(i), t});
    }
    // Dated one millisecond before yesterday's midnight, so it lies outside every window the
    // briefings read and must not add to any count.
    r.edits.push_back({"file-1", "/home/u/old", "old", kYesterday - 1});
    return r;
}

struct DayBriefings : ::testing::Test, JournalRoutes {
    // The manual clock is set before any test serves records, so every timestamp in the replies is
    // kNowMs.
    DayBriefings() { set_now(kNowMs); }
    // Only the body is returned. The offline test reads it without a journal attached.
    std::string daily() { return handler->handle_request(get("/api/v1/briefing/daily")).body; }
    // Status 200 and a JSON content type are checked for every path, including the
    // unknown-endpoint path, whose error body still arrives with 200.
    std::string end_of_day(const std::string& path = "/api/v1/briefing/end-of-day") {
        WebResponse r = handler->handle_request(get(path));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "application/json");
        return r.body;
    }
    // The members between two others, as written.
    static std::string between(const std::string& body, const std::string& from, const std::string& to) {
        const std::size_t a = body.find(from);
        const std::size_t b = body.find(to, a == std::string::npos ? 0 : a);
        if (a == std::string::npos || b == std::string::npos) return "<missing " + from + " or " + to + ">";
        return body.substr(a, b - a);
    }

    // HST10 is ten hours behind UTC, so kNowMs is exactly local midnight. A window built from
    // local time would start ten hours away from the UTC one.
    ScopedTimeZone zone{"HST10"};  // local midnight far from UTC's: the window must not follow it
};

TEST_F(DayBriefings, DailyRegroupsAndCountsTheUtcDayBeforeToday) {
    serve(seven_apps());
    const std::string body = daily();
    ASSERT_TRUE(json::accept(body)) << body;
    // Only the status and the activity section are compared. The daily form writes hours with one
    // decimal (3.0), lists five applications, and merges Safari's two raw names into one entry.
    EXPECT_EQ(between(body, "{\"status\"", ",\"cognitive\""),
              "{\"status\":\"ok\",\"briefing\":{\"activity\":{\"focus_hours\":10.7,\"app_switches\":8,"
              "\"files_edited\":20,\"top_apps\":[{\"name\":\"Safari\",\"hours\":3.0},{\"name\":\"Cursor\",\"hours\":2.5},"
              "{\"name\":\"Terminal\",\"hours\":2.0},{\"name\":\"Mail\",\"hours\":1.5},{\"name\":\"Notes\",\"hours\":1.0}]}");
}

TEST_F(DayBriefings, EndOfDayWritesEveryMemberInOrderInTheGeneralForm) {
    serve(seven_apps());
    const std::string now = std::to_string(kNowMs);
    // The end-of-day form writes the date as a string of the UTC day number and writes hours in
    // general form (3, not 3.0). It keeps three applications and counts 10 files where the daily
    // form counted 20. Focus of 10.7 hours and 8 switches leave the recommendation at its neutral
    // text.
    EXPECT_EQ(end_of_day(),
              "{\"status\":\"ok\",\"briefing\":{\"date\":\"20435\",\"generated_at_ms\":" + now +
                  ",\"insights\":[{\"type\":\"focus_pattern\",\"severity\":\"info\",\"title\":\"Primary focus\","
                  "\"message\":\"You spent most of your time in Safari (3 hours)\",\"timestamp_ms\":" + now +
                  "},{\"type\":\"file_activity\",\"severity\":\"info\",\"title\":\"Work completed\","
                  "\"message\":\"You worked on 10 files today\",\"timestamp_ms\":" + now +
                  "}],\"ripple_traces\":[],\"summary\":{\"total_focus_hours\":10.7,\"app_switches\":8,"
                  "\"files_edited\":10,\"top_apps\":[{\"name\":\"Safari\",\"hours\":3},{\"name\":\"Cursor\",\"hours\":2.5},"
                  "{\"name\":\"Terminal\",\"hours\":2}]},\"recommendations\":[\"Focus and variety within typical range\"]}}");
    // A query string is the same route; a longer path is not.
    EXPECT_EQ(end_of_day("/api/v1/briefing/end-of-day?x=1"), end_of_day());
    // The same route with a longer path answers an error body, still with status 200 through
    // end_of_day.
    EXPECT_EQ(end_of_day("/api/v1/briefing/end-of-day/extra"),
              R"({"status":"error","message":"unknown end-of-day endpoint"})");
}

// Each case changes one quantity across its threshold. Total focus stays at four hours or more
// wherever the under-four-hours text is not the one being tested: 80 sessions of 3 minutes make
// exactly 240 minutes, and 50 sessions of 5 minutes make 250.
TEST_F(DayBriefings, EndOfDayCardsAndRecommendationAtTheirThresholds) {
    struct Case {
        const char* name;
        std::size_t sessions;
        std::uint64_t length_ms;
        // App names are App0 up to App(apps-1). With as many apps as sessions, every session has a
        // different name.
        std::size_t apps;  // distinct raw names, round robin
        std::string recommendation;
        bool attention_card;
    } cases[] = {
        {"exactly four hours", 1, 4 * kHourMs, 1, "Focus and variety within typical range", false},
        {"a millisecond under", 1, 4 * kHourMs - 1, 1, "Focused work time was under 4 hours today", false},
        {"80 sessions", 80, 3 * kMinuteMs, 2, "Focus and variety within typical range", false},
        {"81 sessions", 81, 3 * kMinuteMs, 2, "High session count (81 sessions today)", false},
        {"50 applications", 50, 5 * kMinuteMs, 50, "Focus and variety within typical range", false},
        {"51 applications", 51, 5 * kMinuteMs, 51, "Focus and variety within typical range", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JournalRecords r;
        for (std::size_t i = 0; i < c.sessions; ++i) {
            // Sessions start at yesterday's midnight, spaced by their length plus a minute, so
            // none overlap. The widest case, 81 sessions at 4-minute steps, starts its last
            // session at minute 320, well inside the day.
            r.sessions.push_back(session("App" + std::to_string(i % c.apps),
                                         kYesterday + i * (c.length_ms + kMinuteMs), c.length_ms));
        }
        serve(r);
        const json doc = json::parse(end_of_day());
        EXPECT_EQ(doc["briefing"]["recommendations"], json::array({c.recommendation}));
        const json& insights = doc["briefing"]["insights"];
        // There are no edits, so there is no file card. The focus card is always first, and the
        // attention card follows it only in the 51-application case.
        ASSERT_EQ(insights.size(), c.attention_card ? 2u : 1u) << insights;
        if (c.attention_card) {
            // The attention card appears at 51 applications and not at 50, with severity medium
            // and both texts quoting 51. The session-count and focus recommendations are
            // unaffected.
            EXPECT_EQ(insights[1], json({{"type", "attention_cost"}, {"severity", "medium"},
                                         {"title", "High context switching"},
                                         {"message", "You switched apps 51 times today"},
                                         {"impact", "App switched 51 times today"},
                                         {"timestamp_ms", kNowMs}}));
        }
    }
}

TEST_F(DayBriefings, EditsWithoutFocusGiveOnlyTheFileCardAndHoursAreTruncated) {
    JournalRecords edits_only;
    edits_only.edits.push_back({"file-9", "/home/u/a", "a", kDayStartMs});
    serve(edits_only);
    // With edits but no sessions there is no focus card: only the file card remains, quoting the
    // count even when it is 1.
    EXPECT_EQ(between(end_of_day(), "\"insights\"", ",\"ripple_traces\""),
              "\"insights\":[{\"type\":\"file_activity\",\"severity\":\"info\",\"title\":\"Work completed\","
              "\"message\":\"You worked on 1 files today\",\"timestamp_ms\":" + std::to_string(kNowMs) + "}]");

    // 1 h 59 min is 1.98 hours: the card truncates to 1.9, the summary keeps six digits.
    serve_sessions({session("Cursor", kYesterday, 119 * kMinuteMs)});
    // 119 minutes is 1.98333 hours. The card truncates this to 1.9 rather than rounding it to 2.0.
    const std::string body = end_of_day();
    EXPECT_NE(body.find("You spent most of your time in Cursor (1.9 hours)"), std::string::npos) << body;
    // The trailing comma proves the summary stops at six significant digits.
    EXPECT_NE(body.find("\"total_focus_hours\":1.98333,"), std::string::npos) << body;
}

TEST_F(DayBriefings, RippleTracesFollowImportanceAboveSevenTenths) {
    // The journal is empty, so every trace comes from the attention engine.
    serve({});
    event_bus::EventBus bus;
    attention::AttentionEngine attention(bus, clock);
    attention::ImportanceModel importance;
    // Entity 5 sits exactly on 0.7 and entity 6 just above it, to show the comparison is strict.
    importance.set_manual_importance(5, 0.7f);
    importance.set_manual_importance(6, 0.71f);
    attention.set_importance_model(&importance);
    // Each entity is scored once so the engine has an entry for it to report.
    attention.score_world_change(5, 0, 0);
    attention.score_world_change(6, 0, 0);
    // The handler holds only a pointer, so the engine and the model must outlive the requests made
    // below.
    handler->attention_engine = &attention;

    const json traces = json::parse(end_of_day())["briefing"]["ripple_traces"];
    // Both entities are reported. The threshold only decides whether a trace can be followed.
    ASSERT_EQ(traces.size(), 2u) << traces;
    for (const json& t : traces) {
        SCOPED_TRACE(t.dump());
        EXPECT_EQ(t["timestamp_ms"], kNowMs);
        // At exactly 0.7, can_trace_ripple is false and the endpoint member is left out entirely.
        // At 0.71 the endpoint carries the entity id in its query string.
        if (t["entity_id"] == 5) {
            EXPECT_EQ(t["can_trace_ripple"], false);
            EXPECT_FALSE(t.contains("ripple_endpoint"));
        } else {
            EXPECT_EQ(t["can_trace_ripple"], true);
            EXPECT_EQ(t["ripple_endpoint"], "/api/v1/ripple/trace?entity_id=6");
        }
    }
    const std::string body = end_of_day();
    // The float 0.7f is written as 0.7, not as the longer digits it widens to as a double.
    EXPECT_NE(body.find("\"importance\":0.7,\"time_sensitivity\":0,"), std::string::npos) << body;
}

TEST_F(DayBriefings, WithoutCollaboratorsEverySectionHasItsOfflineForm) {
    // Without an activity store, every section falls back to its offline form. The zeros here are
    // plain 0, unlike the 0.00 written when a store is attached.
    attach(nullptr);
    const std::string body = daily();
    EXPECT_EQ(between(body, "{\"status\"", ",\"live_system\""),
              "{\"status\":\"ok\",\"briefing\":{\"activity\":{\"focus_hours\":0,\"app_switches\":0,\"files_edited\":0,"
              "\"top_apps\":[]},\"cognitive\":{\"knowledge_items\":0,\"identity_traits\":0,\"decisions_made\":0,"
              "\"forecasts_active\":0,\"meta_events\":0,\"overall_confidence\":0,\"learning_effectiveness\":0},"
              "\"identity\":{\"summary\":\"\",\"trait_count\":0,\"confidence\":0},"
              "\"learned\":{\"narrative\":\"\",\"confidence\":0},\"forecasts\":{\"narrative\":\"\",\"confidence\":0},"
              "\"recommendations\":[],\"system\":{\"knowledge_health\":0,\"learning_health\":0,\"status\":\"offline\"},"
              "\"decay\":{\"items_decayed\":0,\"message\":\"Decay tracking offline\"}");
    // No cycle has run in this process: the reading is all zeros.
    if (!intelligence::IntelligenceOrchestrator::get_instance().has_system_metrics()) {
        // live_system writes its figures with one decimal even when they are zero.
        EXPECT_EQ(between(body, "\"live_system\"", "}}}"),
                  "\"live_system\":{\"cpu_percent\":0.0,\"memory_used_gb\":0.0,\"memory_total_gb\":0.0,"
                  "\"active_app\":\"\",\"uptime_hours\":0.0,\"top_processes\":[]");
    }
    // The path that answers "unknown end-of-day endpoint" when a store is attached answers "store
    // unavailable" here. The store check comes before the path check.
    EXPECT_EQ(end_of_day("/api/v1/briefing/end-of-day/extra"),
              R"({"status":"ok","briefing":{},"message":"Activity store unavailable"})");
}

TEST_F(DayBriefings, LensAndStoreSections) {
    serve({});
    // The store and the lens share the fixture's manual clock. The lens reads the same store the
    // handler is given.
    intelligence::KnowledgeStore store(clock);
    MirrorLens lens(clock);
    lens.set_knowledge_store(&store);
    handler->mirror_lens = &lens;
    handler->knowledge_store = &store;

    // An empty store: warming up, and the lens's usage answers are not quoted.
    std::string body = daily();
    // Figures are written with two decimals once a store is attached. An empty store reports
    // warming_up.
    EXPECT_EQ(between(body, "\"cognitive\"", ",\"decay\""),
              "\"cognitive\":{\"knowledge_items\":0,\"identity_traits\":0,\"decisions_made\":0,\"forecasts_active\":0,"
              "\"meta_events\":0,\"overall_confidence\":0.00,\"learning_effectiveness\":0.00},"
              "\"identity\":{\"summary\":\"\",\"trait_count\":0,\"confidence\":0.00},"
              "\"learned\":{\"narrative\":\"\",\"confidence\":0.00},\"forecasts\":{\"narrative\":\"\",\"confidence\":0.00},"
              "\"recommendations\":[],\"system\":{\"knowledge_health\":0.00,\"learning_health\":0.00,"
              "\"status\":\"warming_up\"}");
    EXPECT_EQ(between(body, "\"decay\"", ",\"live_system\""),
              "\"decay\":{\"items_decayed\":0,\"message\":\"No items decayed this cycle\"}");

    // The decayed count is set directly, so the decay message quotes 3.
    store.set_items_decayed(3);
    // Two items averaging (0.25 + 0.75) / 2 = 0.50 give the knowledge health below. Two items are
    // still warming_up.
    store.import_json(R"({"items":[{"confidence":0.25},{"confidence":0.75}]})");
    body = daily();
    EXPECT_EQ(between(body, "\"system\"", ",\"live_system\""),
              "\"system\":{\"knowledge_health\":0.50,\"learning_health\":0.00,\"status\":\"warming_up\"},"
              "\"decay\":{\"items_decayed\":3,\"message\":\"3 items lost confidence since last cycle\"}");
    EXPECT_NE(body.find("\"knowledge_items\":2,"), std::string::npos) << body;

    // The import adds to the earlier two rather than replacing them. Three items average (0.25 +
    // 0.75 + 0.9) / 3 = 0.633, written 0.63, and the status turns healthy.
    store.import_json(R"({"items":[{"confidence":0.9}]})");
    EXPECT_NE(daily().find("\"knowledge_health\":0.63,\"learning_health\":0.00,\"status\":\"healthy\""), std::string::npos);

    // A figure that is not a number is written 0, never "nan", and is not healthy.
    for (double odd : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(odd);
        // The average over a non-finite confidence is not finite. The body must stay valid JSON,
        // the figure must be written 0.00, and the status falls back to warming_up.
        intelligence::KnowledgeItem item;
        item.subject = "odd";
        item.confidence = odd;
        store.store(item);
        body = daily();
        EXPECT_TRUE(json::accept(body)) << body;
        EXPECT_NE(body.find("\"overall_confidence\":0.00,"), std::string::npos) << body;
        EXPECT_NE(body.find("\"knowledge_health\":0.00,\"learning_health\":0.00,\"status\":\"warming_up\""),
                  std::string::npos)
            << body;
    }
}

}  // namespace day_briefing_test
}  // namespace velmor::web::testing
