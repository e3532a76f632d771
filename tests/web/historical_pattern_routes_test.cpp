// The focus summary of the last days: the days parameter, local-day splitting
// across midnights and daylight-saving changes, the peak and share texts, and
// damaged journal records that must neither wrap a total nor stall the walk.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "web/journal_routes_fixture.h"

namespace velmor::web {
namespace {

using namespace velmor::web::testing;
using nlohmann::json;

// Fixture joining gtest with the journal route helpers. The clock is pinned to noon on Monday 30
// March 2026, so each window ends on that date.
class HistoricalPatterns : public ::testing::Test, public JournalRoutes {
protected:
    // Spring-change day of 2026 is Sunday 29 March; noon of the Monday after it.
    HistoricalPatterns() { set_now(local_ms(2026, 3, 30, 12)); }

    // Fetches the historical summary with an optional query and checks for status 200 and a JSON
    // content type. It keeps the raw body for written(), so the text checks always look at the
    // most recent answer.
    json patterns(const std::string& query = "") {
        WebResponse r = handler->handle_request(get("/api/v1/patterns/historical" + query));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "application/json");
        // Parsing without exceptions gives a discarded value on bad text. The is_object check
        // below then reports the body instead of aborting the test.
        json doc = json::parse(r.body, nullptr, false);
        EXPECT_TRUE(doc.is_object()) << r.body;
        last_body = r.body;
        return doc;
    }
    // Only the app name and the two times vary. An end of 0 is used below for a session that is
    // still open.
    static activity::AppSession session(const std::string& app, std::uint64_t start, std::uint64_t end) {
        return {"", app, "", start, end};
    }
    // Member order is part of the answer, so these look at the text itself.
    bool written(const std::string& text) const {
        if (last_body.find(text) != std::string::npos) return true;
        ADD_FAILURE() << "not in " << last_body;
        return false;
    }
    // Returns focus_ms of the day whose date matches. A missing day is a failure and gives 0, so
    // the later checks still run.
    static std::uint64_t focus_of(const json& doc, const std::string& date) {
        for (const auto& day : doc["daily_breakdown"]) {
            if (day["date"] == date) return day["focus_ms"].get<std::uint64_t>();
        }
        ADD_FAILURE() << "no day " << date;
        return 0;
    }

    // As a member, the zone is set up before the constructor body runs, so the local_ms call there
    // already uses the daylight-saving zone.
    ScopedTimeZone zone{kZoneWithDst};
    std::string last_body;
};

TEST_F(HistoricalPatterns, EmptyJournalAndWithoutJournal) {
    serve_sessions({});
    json doc = patterns("?days=3");
    // Compares the exact prefix of the body to pin member order and number spelling, such as 0.0
    // rather than 0. An empty journal gives a peak_hour of -1.
    EXPECT_EQ(last_body.substr(0, last_body.find(",\"hourly_distribution\"")),
              "{\"status\":\"ok\",\"days\":3,\"total_sessions\":0,\"total_focus_hours\":0.0,\"peak_hour\":-1,"
              "\"peak_day\":\"\xE2\x80\x94\",\"context_switches_per_day\":0.0,\"patterns\":[]");
    EXPECT_EQ(doc["hourly_distribution"], json(std::vector<int>(24, 0)));
    // Three days ending today give 28, 29 and 30 March, oldest first.
    ASSERT_EQ(doc["daily_breakdown"].size(), 3u);
    EXPECT_TRUE(written(R"("daily_breakdown":[{"date":"2026-03-28","label":"Sat 28","focus_ms":0,"top_apps":[]},)"));
    EXPECT_EQ(doc["daily_breakdown"][2]["label"], "Mon 30");
    EXPECT_EQ(doc["top_apps"], json::array());

    // Without a store the answer keeps status ok, drops every figure and carries only an empty
    // pattern list and a message.
    attach(nullptr);
    patterns();
    EXPECT_EQ(last_body, R"({"status":"ok","patterns":[],"message":"activity store offline"})");
}

TEST_F(HistoricalPatterns, DaysParameter) {
    serve_sessions({});
    // Missing, empty or non-numeric values fall back to 7, and numbers are clamped to 1..30. A
    // value that fits in 64 bits is clamped, while a 20-digit one falls back to 7. A leading plus
    // and trailing letters are accepted.
    struct Case {
        const char* query;
        int days;
    } cases[] = {
        {"", 7},
        {"?days=", 7},
        {"?days=abc", 7},
        {"?days=0", 1},
        {"?days=-5", 1},
        {"?days=90", 30},
        {"?days=99999999999", 30},
        {"?days=99999999999999999999", 7},  // past 64 bits: unreadable
        {"?days=-99999999999999999999", 7},
        {"?days=12", 12},
        {"?days=+3", 3},
        {"?days=4x", 4},
        {"?x=1&days=2", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        json doc = patterns(c.query);
        EXPECT_EQ(doc["days"], c.days);
        // The breakdown holds exactly as many entries as the reported days.
        ASSERT_EQ(doc["daily_breakdown"].size(), static_cast<std::size_t>(c.days));
        EXPECT_EQ(doc["daily_breakdown"].back()["date"], "2026-03-30");  // today last
    }
    // Thirty consecutive local dates across the spring change, none twice.
    json doc = patterns("?days=30");
    // Thirty days back from 30 March starts on 1 March. Index 28 is the 23-hour Sunday, which
    // still gets a single entry and its own label.
    EXPECT_EQ(doc["daily_breakdown"].front()["date"], "2026-03-01");
    EXPECT_EQ(doc["daily_breakdown"][28]["date"], "2026-03-29");
    EXPECT_EQ(doc["daily_breakdown"][28]["label"], "Sun 29");
}

TEST_F(HistoricalPatterns, SessionsSplitAtLocalMidnights) {
    // Cursor runs 23:30 to 00:30, giving 30 minutes to each side of midnight. Safari gives 12 h to
    // Saturday, 23 h to the shortened Sunday and 6 h to Monday, 41 h in all.
    serve_sessions({
        session("Cursor", local_ms(2026, 3, 27, 23, 30), local_ms(2026, 3, 28, 0, 30)),
        // Noon Saturday to 06:00 Monday: Sunday lost an hour to daylight saving.
        session("/Applications/Safari.app", local_ms(2026, 3, 28, 12), local_ms(2026, 3, 30, 6)),
    });
    json doc = patterns("?days=4");
    EXPECT_EQ(focus_of(doc, "2026-03-27"), 30 * kMinuteMs);
    EXPECT_EQ(focus_of(doc, "2026-03-28"), 30 * kMinuteMs + 12 * kHourMs);
    EXPECT_EQ(focus_of(doc, "2026-03-29"), 23 * kHourMs);
    EXPECT_EQ(focus_of(doc, "2026-03-30"), 6 * kHourMs);
    // A session's whole length goes to the hour and weekday of its start.
    EXPECT_EQ(doc["hourly_distribution"][23], kHourMs);
    // Hour 12 holds all 41 h of Safari although most of that time falls on later days. Saturday
    // becomes the peak day for the same reason.
    EXPECT_EQ(doc["hourly_distribution"][12], 41 * kHourMs);
    EXPECT_EQ(doc["hourly_distribution"][0], 0);
    EXPECT_EQ(doc["peak_day"], "Saturday");
    EXPECT_EQ(doc["total_sessions"], 2);
    EXPECT_EQ(doc["total_focus_hours"], 42.0);
    // The app path is shown as Safari, and 41 h is 41 × 3,600,000 = 147,600,000 ms.
    EXPECT_TRUE(written(R"("top_apps":[{"name":"Safari","hours":41.0,"ms":147600000},)"));

    // The autumn change: Sunday 25 October 2026 lasts 25 hours.
    set_now(local_ms(2026, 10, 26, 12));
    // Gives 12 h to Saturday, the full 25-hour Sunday, then 6 h to Monday.
    serve_sessions({session("Mail", local_ms(2026, 10, 24, 12), local_ms(2026, 10, 26, 6))});
    doc = patterns("?days=3");
    EXPECT_EQ(focus_of(doc, "2026-10-24"), 12 * kHourMs);
    EXPECT_EQ(focus_of(doc, "2026-10-25"), 25 * kHourMs);
    EXPECT_EQ(focus_of(doc, "2026-10-26"), 6 * kHourMs);
}

TEST_F(HistoricalPatterns, OpenSessionCountsUpToNow) {
    const std::uint64_t now = local_ms(2026, 3, 30, 12);
    // The end of 0 keeps the session running up to the pinned noon. That is 2 h from 10:00, and
    // its start hour 10 becomes the peak.
    serve_sessions({session("Terminal", now - 2 * kHourMs, 0)});
    json doc = patterns();
    EXPECT_EQ(doc["total_sessions"], 1);
    EXPECT_EQ(focus_of(doc, "2026-03-30"), 2 * kHourMs);
    EXPECT_EQ(doc["peak_hour"], 10);
}

TEST_F(HistoricalPatterns, PatternTexts) {
    struct Case {
        const char* name;
        std::vector<activity::AppSession> sessions;
        std::vector<std::string> texts;
    };
    // Local midnight of Monday 30 March, so each case's busiest weekday is Monday inside the
    // default 7-day window.
    const std::uint64_t day = local_ms(2026, 3, 30);
    std::vector<activity::AppSession> twelve, eight;
    // Twelve 150-second sessions five minutes apart make 30 minutes in hour 9. Twelve sessions in
    // 0.5 h give 24 an hour.
    for (int i = 0; i < 12; ++i) twelve.push_back(session("Slack", day + 9 * kHourMs + i * 5 * kMinuteMs, day + 9 * kHourMs + i * 5 * kMinuteMs + 150'000));
    // Half-hour sessions one per hour from midnight, so every hour ties at 0.5 h and hour 0 wins.
    // Eight sessions in 4 h give 2 an hour, and the two apps tie at 2 h each.
    for (int i = 0; i < 8; ++i) eight.push_back(session(i < 4 ? "Xcode" : "Notes", day + i * kHourMs, day + i * kHourMs + 30 * kMinuteMs));
    // Case one is 2 of 3 hours, 66.7% shown as 66, and 2 sessions in 3 h, 0.67, shown as 0. Case
    // two shares 6 of 16 minutes, shown as 37, and 3 sessions in 16 minutes make 11 an hour, so it
    // has no switching text. In case five, A's 29 minutes show as 0.5h, and 4 sessions in 100
    // minutes give 2.
    const Case cases[] = {
        {"share truncated, calm rate",
         {session("Xcode", day + 9 * kHourMs, day + 11 * kHourMs), session("Mail", day + 3 * kHourMs, day + 4 * kHourMs)},
         {"Peak hour: 9:00 (2.0h across 7 days)", "Busiest weekday: Monday", "Most time in Xcode (66%)",
          "Long focus stretches (0 switches/hr)"}},
        {"equal hours: the earlier wins",
         {session("B", day + 11 * kHourMs, day + 11 * kHourMs + 6 * kMinuteMs),
          session("A", day + 5 * kHourMs, day + 5 * kHourMs + 6 * kMinuteMs),
          session("C", day + 2 * kHourMs, day + 2 * kHourMs + 4 * kMinuteMs)},
         {"Peak hour: 5:00 (0.1h across 7 days)", "Busiest weekday: Monday", "Most time in A (37%)"}},
        {"twelve sessions in half an hour", twelve,
         {"Peak hour: 9:00 (0.5h across 7 days)", "Busiest weekday: Monday", "Most time in Slack (100%)",
          "High context switching (24/hr)"}},
        {"eight sessions in four hours", eight,
         {"Peak hour: 0:00 (0.5h across 7 days)", "Busiest weekday: Monday", "Most time in Notes (50%)",
          "Long focus stretches (2 switches/hr)"}},
        {"an exact share stays exact (0.29 * 100 is 28.999... in floating point)",
         {session("A", day + 1 * kHourMs, day + 1 * kHourMs + 29 * kMinuteMs),
          session("B", day + 3 * kHourMs, day + 3 * kHourMs + 24 * kMinuteMs),
          session("C", day + 5 * kHourMs, day + 5 * kHourMs + 24 * kMinuteMs),
          session("D", day + 7 * kHourMs, day + 7 * kHourMs + 23 * kMinuteMs)},
         {"Peak hour: 1:00 (0.5h across 7 days)", "Busiest weekday: Monday", "Most time in A (29%)",
          "Long focus stretches (2 switches/hr)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve_sessions(c.sessions);
        json doc = patterns();
        EXPECT_EQ(doc["patterns"], json(c.texts));
    }
    // A rate between 5 and 20 an hour makes no switching text: ten in an hour and a half.
    std::vector<activity::AppSession> ten;
    // Ten 9-minute sessions make 90 minutes, about 6.7 an hour. Ten sessions over 7 days is 1.43
    // per day, written with one decimal as 1.4.
    for (int i = 0; i < 10; ++i) ten.push_back(session("Zoom", day + i * kHourMs, day + i * kHourMs + 9 * kMinuteMs));
    serve_sessions(ten);
    json doc = patterns();
    ASSERT_EQ(doc["patterns"].size(), 3u);
    EXPECT_EQ(doc["context_switches_per_day"], 1.4);
}

TEST_F(HistoricalPatterns, TopApplicationsAreCut) {
    // Sunday 29 March is index 5 of the 7-day window ending 30 March.
    const std::uint64_t day = local_ms(2026, 3, 29);
    std::vector<activity::AppSession> sessions;
    for (int i = 0; i < 11; ++i) {
        // App i lasts i + 1 minutes, so App10 leads with 11, and App0, the shortest, drops out of
        // the ten.
        sessions.push_back(session("App" + std::to_string(i), day + i * kHourMs, day + i * kHourMs + (i + 1) * kMinuteMs));
    }
    serve_sessions(sessions);
    json doc = patterns();
    ASSERT_EQ(doc["top_apps"].size(), 10u);
    EXPECT_EQ(doc["top_apps"][0]["name"], "App10");
    EXPECT_EQ(doc["top_apps"][9]["name"], "App1");
    const json sunday = doc["daily_breakdown"][5];
    ASSERT_EQ(sunday["date"], "2026-03-29");
    EXPECT_EQ(sunday["top_apps"].size(), 3u);
    // The day total is 1 + 2 + … + 11 = 66 minutes = 3,960,000 ms. The day's own list keeps only
    // its three longest apps.
    EXPECT_TRUE(written(R"({"date":"2026-03-29","label":"Sun 29","focus_ms":3960000,)"
                        R"("top_apps":[{"name":"App10","ms":660000},{"name":"App9","ms":600000},{"name":"App8","ms":540000}]})"));
}

TEST_F(HistoricalPatterns, DamagedRecordsNeitherWrapNorStall) {
    const std::uint64_t now = local_ms(2026, 3, 30, 12);
    // Backwards and Instant have no positive length and are not counted. Ancient, Years and the
    // quoted name make the 3 sessions.
    serve_sessions({
        session("Backwards", now - 1 * kHourMs, now - 2 * kHourMs),  // end before start
        session("Instant", now - 3 * kHourMs, now - 3 * kHourMs),
        session("Ancient", 1, now - 5 * kHourMs),                       // recorded as starting in 1970
        session("Years", now - 3000 * 24 * kHourMs, now - 4 * kHourMs),  // years back
        session("Quote\"Name", now - 30 * kMinuteMs, now - 20 * kMinuteMs),
    });
    json doc = patterns("?days=2");
    EXPECT_EQ(doc["total_sessions"], 3);
    for (const auto& app : doc["top_apps"]) {
        EXPECT_NE(app["name"], "Backwards");
        EXPECT_NE(app["name"], "Instant");
    }
    // Both long sessions cover the two listed days only up to their ends.
    EXPECT_EQ(focus_of(doc, "2026-03-29"), 2 * 23 * kHourMs);
    // Monday gets Ancient's 7 h up to 07:00, Years' 8 h up to 08:00 and the quoted session's 10
    // minutes.
    EXPECT_EQ(focus_of(doc, "2026-03-30"), 15 * kHourMs + 10 * kMinuteMs);
    // App totals use each whole session, not only the part inside the window. So Ancient's span
    // from 1970 outranks Years' span of about 8 years.
    EXPECT_EQ(doc["top_apps"][0]["name"], "Ancient");
    EXPECT_EQ(doc["top_apps"][0]["ms"], now - 5 * kHourMs - 1);
    // The quote must be escaped in the body, or the body would not parse as an object.
    EXPECT_EQ(doc["top_apps"][2]["name"], "Quote\"Name");

    // Ends far in the future: the totals stop at the largest figure, never wrap.
    serve_sessions({session("Future", now - kHourMs, UINT64_MAX - 5), session("Later", now - kHourMs, UINT64_MAX / 2 + 7),
            session("Short", now - kHourMs, now - 30 * kMinuteMs)});
    doc = patterns("?days=1");
    EXPECT_EQ(doc["total_sessions"], 3);
    // The hour-11 bucket stops at the largest unsigned value.
    EXPECT_EQ(doc["hourly_distribution"][11], UINT64_MAX);
    // Each long session still fills today only from 11:00 to midnight, 13 h, plus Short's 30
    // minutes.
    EXPECT_EQ(focus_of(doc, "2026-03-30"), 2 * 13 * kHourMs + 30 * kMinuteMs);
}

}  // namespace
}  // namespace velmor::web
