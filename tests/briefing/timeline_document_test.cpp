// The timeline document: its exact text, paging by the start cursor, the
// claim rows from the journal or from the ingestion service, and day moments.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "briefing/timeline_document.h"
#include "claims/ingestion_fixture.h"
#include "document_fixture.h"

namespace velmor::testing {
namespace {

using briefing::build_timeline_json;
using nlohmann::json;

// Start times in milliseconds before the fixture's kNowMs, listed newest first. This is the order
// the entries appear in the document: X, Slack with c1, A, Cursor, c2, Safari, c3.
constexpr std::uint64_t kFileX = kNowMs - 300'000;
constexpr std::uint64_t kSlack = kNowMs - 600'000;  // open session; c1 reported at the same time
constexpr std::uint64_t kFileA = kNowMs - 1'800'000;
constexpr std::uint64_t kCursor = kNowMs - kHourMs;
constexpr std::uint64_t kC2 = kNowMs - 5'000'000;
constexpr std::uint64_t kSafari = kNowMs - 2 * kHourMs;
constexpr std::uint64_t kC3 = kNowMs - 8'000'000;

// Eight rows of every kind: three sessions (one open), two edits (one without
// an id), three claim records (one with only a grade, one with a bare name).
JournalRecords mixed_day() {
    JournalRecords r;
    // Safari lasts 2 min 30 s and is shown as "2 min", so durations are cut down to whole minutes.
    // The open Slack session shows "active now" and has no end_ms. The application path is shown
    // as "Safari".
    r.sessions = {{"", "/Applications/Safari.app", "com.apple.Safari", kSafari, kSafari + 2 * kMinMs + 30'000},
                  {"", "Cursor", "", kCursor, kCursor + 25 * kMinMs},
                  {"", "Slack", "", kSlack, 0}};
    // The edit with an empty id gets "file-" plus its start time as its id, while "file-x" keeps
    // its own. The quote in the path must come out escaped in the JSON.
    r.edits = {{"", "/home/u/a.txt", "a.txt", kFileA}, {"file-x", "/home/u/q\"uote.md", "q\"uote.md", kFileX}};
    // c1 shows only the base name of its target. c2 has neither a type nor a target, so its
    // subtitle is just the grade. c3 has a bare file name and starts after every other row.
    r.claims = {{"c1", "claude-code", "s1", "FILE_WRITE", "/home/u/src/main.cpp", "CORROBORATED", "SUCCESS", kSlack},
                {"c2", "cursor-agent", "s2", "", "", "REPORTED", "SUCCESS", kC2},
                {"c3", "cursor-agent", "s2", "FILE_READ", "notes.txt", "CONTRADICTED", "UNKNOWN", kC3}};
    return r;
}

std::vector<std::string> ids_of(const json& doc) {
    std::vector<std::string> ids;
    for (const auto& e : doc["entries"]) ids.push_back(e["id"]);
    return ids;
}

class TimelineTest : public DocumentTest {};

TEST_F(TimelineTest, ExactFirstPage) {
    journal(mixed_day());
    const std::string expected =
        R"({"version":1,"entries":[)"
        R"({"id":"file-x","kind":"file_edit","title":"Edited q\"uote.md","subtitle":"/home/u/q\"uote.md","start_ms":1699999700000},)"
        R"({"id":"sess-1699999400000","kind":"app_session","title":"You were in Slack","subtitle":"active now","start_ms":1699999400000},)"
        R"({"id":"c1","kind":"agent_activity","title":"claude-code reported activity","subtitle":"CORROBORATED · FILE_WRITE · main.cpp","start_ms":1699999400000},)"
        R"({"id":"file-1699998200000","kind":"file_edit","title":"Edited a.txt","subtitle":"/home/u/a.txt","start_ms":1699998200000},)"
        R"({"id":"sess-1699996400000","kind":"app_session","title":"You were in Cursor","subtitle":"25 min","start_ms":1699996400000,"end_ms":1699997900000},)"
        R"({"id":"c2","kind":"agent_activity","title":"cursor-agent reported activity","subtitle":"REPORTED","start_ms":1699995000000},)"
        R"({"id":"sess-1699992800000","kind":"app_session","title":"You were in Safari","subtitle":"2 min","start_ms":1699992800000,"end_ms":1699992950000})"
        R"(],"cursor":{"has_more":true,"next_before_ms":1699992800000}})";
    // The arguments are the limit, the start cursor (0 means none) and whether to add moments.
    // With 7 of the 8 rows shown, has_more is true, and next_before_ms is the start of the last
    // row shown.
    EXPECT_EQ(build_timeline_json(context_, 7, 0, false), expected);
}

TEST_F(TimelineTest, EmptyJournalAndNoSources) {
    const std::string bare = R"({"version":1,"entries":[],"cursor":{"has_more":false}})";
    const std::string with_moments = R"({"version":1,"entries":[],"cursor":{"has_more":false},"moments":[]})";
    // With neither a journal nor a claim service there are no rows. The moments flag only adds an
    // empty "moments" array.
    EXPECT_EQ(build_timeline_json(context_, 50, 0, false), bare);  // neither journal nor claim service
    EXPECT_EQ(build_timeline_json(context_, 50, 0, true), with_moments);
    journal({});
    EXPECT_EQ(build_timeline_json(context_, 50, 0, false), bare);
    EXPECT_EQ(build_timeline_json(context_, 50, 0, true), with_moments);
}

TEST_F(TimelineTest, PagingByLimitAndCursor) {
    journal(mixed_day());
    const std::string E1 = "file-x", E2 = "sess-1699999400000", E3 = "c1", E4 = "file-1699998200000",
                      E5 = "sess-1699996400000", E6 = "c2", E7 = "sess-1699992800000", E8 = "c3";
    struct Case {
        std::int32_t limit;
        std::uint64_t before;
        std::vector<std::string> ids;
        std::uint64_t next;  // 0: has_more false
    };
    // Limits of 0 or below still give one row. At a shared start time the session comes before the
    // claim report. When exactly all rows fit (8), no cursor is written.
    const Case cases[] = {
        {-3, 0, {E1}, kFileX},
        {0, 0, {E1}, kFileX},
        {1, 0, {E1}, kFileX},
        {2, 0, {E1, E2}, kSlack},  // the session before the report at the same start
        {7, 0, {E1, E2, E3, E4, E5, E6, E7}, kSafari},
        {8, 0, {E1, E2, E3, E4, E5, E6, E7, E8}, 0},  // exactly the limit: no cursor
        {50, 0, {E1, E2, E3, E4, E5, E6, E7, E8}, 0},
        // Strictly earlier than the cursor: c1, which shared the last start, is on no page.
        {2, kSlack, {E4, E5}, kCursor},
        {50, kSafari, {E8}, 0},
        {50, kC3, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + " before " + std::to_string(c.before));
        const json doc = json::parse(build_timeline_json(context_, c.limit, c.before, false));
        EXPECT_EQ(ids_of(doc), c.ids);
        EXPECT_EQ(doc["cursor"]["has_more"], c.next != 0);
        if (c.next != 0) {
            EXPECT_EQ(doc["cursor"]["next_before_ms"], c.next);
        } else {
            EXPECT_FALSE(doc["cursor"].contains("next_before_ms"));
        }
        // Without the moments flag the document has no "moments" key at all.
        EXPECT_FALSE(doc.contains("moments"));
    }
}

TEST_F(TimelineTest, ClaimsFromTheServiceWithoutAJournal) {
    IngestionRig rig;
    // Builds a claim with only the fields the timeline reads; the report time is in nanoseconds.
    auto claim = [](std::string id, std::string agent, ClaimType type, ClaimStatus status, std::uint64_t at_ns) {
        AgentClaim c;
        c.claim_id = std::move(id);
        c.agent_id = std::move(agent);
        c.claim_type = type;
        c.status = status;
        c.reported_at_ns = at_ns;
        return c;
    };
    // Nanoseconds per millisecond; report times are divided down by this, so the extra 999999 ns
    // on the first claim is dropped.
    const std::uint64_t ms = 1'000'000;
    // With an empty id the entry is named "agent-" plus its millisecond time. With an empty agent
    // the title starts with a space.
    rig.service->restore_claim(claim("", "", ClaimType::NETWORK, ClaimStatus::CORROBORATED, (kNowMs - 1000) * ms + 999'999));
    // A type value outside the named ones is written as GENERIC.
    rig.service->restore_claim(claim("k2", "codex", static_cast<ClaimType>(9), ClaimStatus::CONTRADICTED, (kNowMs - 2000) * ms));
    rig.service->restore_claim(claim("k3", "codex", ClaimType::FILE_DELETE, ClaimStatus::REPORTED, (kNowMs - 3000) * ms));
    // A week and a millisecond ago: outside the window.
    rig.service->restore_claim(claim("k4", "codex", ClaimType::GENERIC, ClaimStatus::REPORTED, (kNowMs - 604'800'001) * ms));
    // Attaches the service; with no journal set, the timeline takes its claim rows from here.
    context_.agents = rig.service.get();

    EXPECT_EQ(build_timeline_json(context_, 50, 0, true),
              R"({"version":1,"entries":[)"
              R"({"id":"agent-1699999999000","kind":"agent_activity","title":" reported activity","subtitle":"CORROBORATED · NETWORK","start_ms":1699999999000},)"
              R"({"id":"k2","kind":"agent_activity","title":"codex reported activity","subtitle":"CONTRADICTED · GENERIC","start_ms":1699999998000},)"
              R"({"id":"k3","kind":"agent_activity","title":"codex reported activity","subtitle":"REPORTED · FILE_DELETE","start_ms":1699999997000})"
              R"(],"cursor":{"has_more":false},"moments":[]})");

    // With a journal the service is not asked: the journal holds its own copies.
    journal({});
    // Once a journal is set, even an empty one, the service's three claims no longer appear.
    EXPECT_EQ(build_timeline_json(context_, 50, 0, false), R"({"version":1,"entries":[],"cursor":{"has_more":false}})");
}

// Seventeen half-hour stretches, each App<k> for 25 minutes with a 5-minute
// detour into Si"de (too short to open a moment of its own); the last without
// the detour.
class TimelineMomentsTest : public DocumentTest {
protected:
    // 25 minutes in App<k>, then 5 in the detour, then a 2-minute gap, so each stretch starts 32
    // minutes after the one before.
    static constexpr std::uint64_t kStep = 32 * kMinMs;
    static std::uint64_t start_of(int k) { return kNowMs - 10 * kHourMs + static_cast<std::uint64_t>(k) * kStep; }

    void SetUp() override {
        DocumentTest::SetUp();
        JournalRecords r;
        for (int k = 0; k < 17; ++k) {
            const std::uint64_t t = start_of(k);
            // The label "You were in App<k>" is reported as primary_app "App<k>", so moments show
            // the abstract name.
            r.sessions.push_back(session("You were in App" + std::to_string(k), t, t + 25 * kMinMs));
            if (k < 16) r.sessions.push_back(session("/Applications/Si\"de.app", t + 25 * kMinMs, t + 30 * kMinMs));
        }
        journal(r);
    }
};

TEST_F(TimelineMomentsTest, LastFifteenTitledThenFilteredByTheCursor) {
    struct Case {
        std::uint64_t before;
        int first, last;  // App numbers of the moments shown
    };
    // The fifteen are chosen before the cursor filter, so paging back never
    // brings App0 or App1 into view.
    const Case cases[] = {{0, 2, 16}, {start_of(10), 2, 9}, {start_of(2) + 1, 2, 2}, {start_of(2), 0, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE("before " + std::to_string(c.before));
        const json doc = json::parse(build_timeline_json(context_, 50, c.before, true));
        const json& moments = doc["moments"];
        ASSERT_EQ(moments.size(), static_cast<std::size_t>(c.last - c.first + 1));
        for (int k = c.first; k <= c.last; ++k) {
            const json& m = moments[static_cast<std::size_t>(k - c.first)];
            const std::string app = "App" + std::to_string(k);
            EXPECT_EQ(m["start_ms"], start_of(k));
            EXPECT_EQ(m["primary_app"], app);
            EXPECT_EQ(m["primary_ms"], 25 * kMinMs);
            EXPECT_EQ(m["title"], k < 16 ? "mostly " + app + ", with time in Si\"de" : "mostly " + app);
            EXPECT_EQ(m["session_count"], k < 16 ? 2 : 1);
        }
    }
    // The exact form of a moment, open-ended sessions aside.
    const std::string doc = build_timeline_json(context_, 1, 0, true);
    const std::uint64_t t = start_of(15);
    const std::string fifteenth = R"({"start_ms":)" + std::to_string(t) + R"(,"end_ms":)" +
                                  std::to_string(t + 30 * kMinMs) +
                                  R"(,"primary_app":"App15","primary_ms":1500000,"title":"mostly App15, with time in Si\"de",)"
                                  R"("session_count":2,"sessions":[{"app":"App15","start_ms":)" +
                                  std::to_string(t) + R"(,"end_ms":)" + std::to_string(t + 25 * kMinMs) +
                                  R"(},{"app":"Si\"de","start_ms":)" + std::to_string(t + 25 * kMinMs) +
                                  R"(,"end_ms":)" + std::to_string(t + 30 * kMinMs) + "}]}";
    EXPECT_NE(doc.find(fifteenth), std::string::npos) << doc;
}

TEST_F(TimelineTest, OddRecordsNeitherBreakNorWrap) {
    const std::uint64_t five_years = 5ULL * 365 * 86'400'000;
    JournalRecords r;
    // Two rows start at 0, one ends before it starts, and one is five years old. The row with the
    // empty name never reaches the timeline.
    r.sessions = {session("", kNowMs - kHourMs, kNowMs - 1000),  // dropped by the journal itself
                  session("Zed", 0, kNowMs - 1000),
                  session("Yak", 0, kNowMs - 2000),
                  session("Odd", kNowMs - 1'000'000, kNowMs - 2'000'000),  // ends before it starts
                  session("Old", kNowMs - five_years, kNowMs - kHourMs)};
    journal(r);
    // Two rows start at 0: the page ends on one of them, and a zero cursor is not written.
    const std::string page = build_timeline_json(context_, 3, 0, true);
    const json doc = json::parse(page);
    EXPECT_EQ(ids_of(doc), (std::vector<std::string>{"sess-" + std::to_string(kNowMs - 1'000'000),
                                                     "sess-" + std::to_string(kNowMs - five_years), "sess-0"}));
    EXPECT_EQ(doc["cursor"], json::parse(R"({"has_more":true})"));
    // The session that ends before it starts gets the zero-length subtitle rather than a wrapped
    // huge duration.
    EXPECT_EQ(doc["entries"][0]["subtitle"], "just now");
    // number_above looks for any number in the document greater than kNowMs, which is how an
    // unsigned duration or time that wrapped round would show up.
    EXPECT_EQ(number_above(doc, static_cast<double>(kNowMs)), std::nullopt) << page;
    EXPECT_EQ(number_above(json::parse(build_timeline_json(context_, 50, 0, true)), static_cast<double>(kNowMs)),
              std::nullopt);
}

// Five days after the epoch, a one-week look-back would drop below zero. The session on day two
// must still be listed rather than lost to a wrapped window.
TEST_F(TimelineTest, ClockWithinAWeekOfTheEpochDoesNotWrapTheWindow) {
    const std::uint64_t now = 5 * 86'400'000ULL;
    clock_.set_now_ns(now * 1'000'000);
    // The three braces are the sessions, edits and claims of the journal records; only one session
    // is given.
    journal({{session("Cursor", 2 * 86'400'000ULL, 2 * 86'400'000ULL + 10 * kMinMs)}, {}, {}});
    const json doc = json::parse(build_timeline_json(context_, 50, 0, false));
    EXPECT_EQ(ids_of(doc), std::vector<std::string>{"sess-172800000"});
}

}  // namespace
}  // namespace velmor::testing
