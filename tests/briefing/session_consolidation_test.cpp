// Journal sessions joined into runs (pauses, overlaps, open sessions, noise,
// short detours) and runs grouped into day moments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "briefing/session_consolidation.h"

namespace velmor::briefing {
namespace {

constexpr std::uint64_t T = 1'700'000'000'000ULL;
constexpr std::uint64_t kSec = 1000;
constexpr std::uint64_t kMin = 60 * kSec;
constexpr std::uint64_t kHour = 60 * kMin;
// The two fields act as a merge gap of 90000 ms and a blip length of 15000 ms. A pause of exactly
// 90000 ms still joins while 90001 ms keeps runs apart. A detour shorter than 15000 ms folds into
// the application around it, and one of exactly 15000 ms stays as its own run.
constexpr ConsolidateOptions kOptions{90000, 15000};

// Builds a journal session whose bundle id is "id." plus the name. An end of 0 marks a session
// that is still open.
activity::AppSession sess(const std::string& app, std::uint64_t start, std::uint64_t end) {
    return {"", app, "id." + app, start, end};
}

// A ConsolidatedSession flattened to the four fields under test, so the whole expected list can be
// compared with one EXPECT_EQ through the defaulted equality.
struct Joined {
    std::string app;
    std::uint64_t start, end, count;
    bool operator==(const Joined&) const = default;
};

// Prints times relative to T so failure messages stay short. An open end of 0 is printed as 0,
// because 0 - T would wrap round in unsigned arithmetic.
std::ostream& operator<<(std::ostream& os, const Joined& r) {
    return os << "{" << r.app << " " << r.start - T << ".." << (r.end ? r.end - T : 0) << " x" << r.count << "}";
}

std::vector<Joined> runs_of(const std::vector<ConsolidatedSession>& sessions) {
    std::vector<Joined> runs;
    for (const ConsolidatedSession& s : sessions) runs.push_back({s.app_name, s.start_ms, s.end_ms, s.session_count});
    return runs;
}

TEST(ConsolidateSessionsTest, Runs) {
    struct Case {
        const char* name;
        std::vector<activity::AppSession> in;
        std::uint64_t now;
        std::vector<Joined> out;
    };
    // Ten hours after T, so every closed session in the cases ends before now.
    const std::uint64_t now = T + 10 * kHour;
    // Worked case for an open run. The first Slack session is open, so its run is treated as
    // lasting until now. The session at now + 90000 starts exactly one merge gap later and joins,
    // and that run then closes at now + 180000. The last session starts at now + 270001, 90001 ms
    // after that close, so it stays apart. Detours fold by their length alone, even when they sit
    // hours away from their neighbours, and a session that ends before it starts counts as zero
    // long.
    const Case cases[] = {
        {"pause of exactly the merge gap joins",
         {sess("Cursor", T, T + kMin), sess("Cursor", T + kMin + 90000, T + 5 * kMin)},
         now,
         {{"Cursor", T, T + 5 * kMin, 2}}},
        {"one millisecond more keeps them apart",
         {sess("Cursor", T, T + kMin), sess("Cursor", T + kMin + 90001, T + 5 * kMin)},
         now,
         {{"Cursor", T, T + kMin, 1}, {"Cursor", T + kMin + 90001, T + 5 * kMin, 1}}},
        {"overlap joins and keeps the later end",
         {sess("Slack", T, T + 10 * kMin), sess("Slack", T + 2 * kMin, T + 3 * kMin)},
         now,
         {{"Slack", T, T + 10 * kMin, 2}}},
        {"an open session keeps the run open",
         {sess("Slack", T, T + kMin), sess("Slack", T + 2 * kMin, 0)},
         now,
         {{"Slack", T, 0, 2}}},
        {"an open run measures its pause from now",
         {sess("Slack", T, 0), sess("Slack", T + kHour, T + 2 * kHour), sess("Slack", now + 90000, now + 2 * 90000),
          sess("Slack", now + 90001 + 2 * 90000, now + kHour)},
         now,
         {{"Slack", T, 0, 3}, {"Slack", now + 90001 + 2 * 90000, now + kHour, 1}}},
        {"labels with one abstract name join under the first label",
         {sess("You were in Slack", T, T + kMin), sess("/Applications/Slack.app", T + kMin, T + 2 * kMin)},
         now,
         {{"You were in Slack", T, T + 2 * kMin, 2}}},
        {"letter case matters",
         {sess("Slack", T, T + kMin), sess("slack", T + kMin, T + 2 * kMin)},
         now,
         {{"Slack", T, T + kMin, 1}, {"slack", T + kMin, T + 2 * kMin, 1}}},
        {"noise and empty names go first, so the runs around them join",
         {sess("Notes", T, T + kMin), sess("Dock", T + kMin, T + 2 * kMin), sess("", T + kMin, T + 2 * kMin),
          sess("Notes", T + 2 * kMin, T + 3 * kMin)},
         now,
         {{"Notes", T, T + 3 * kMin, 2}}},
        {"input order does not matter",
         {sess("Mail", T + 10 * kMin, T + 11 * kMin), sess("Zoom", T, T + kMin)},
         now,
         {{"Zoom", T, T + kMin, 1}, {"Mail", T + 10 * kMin, T + 11 * kMin, 1}}},
        {"a detour one millisecond under the blip length folds",
         {sess("Cursor", T, T + kMin), sess("Slack", T + kMin, T + kMin + 14999),
          sess("Cursor", T + kMin + 14999, T + 5 * kMin)},
         now,
         {{"Cursor", T, T + 5 * kMin, 3}}},
        {"a detour of exactly the blip length stays",
         {sess("Cursor", T, T + kMin), sess("Slack", T + kMin, T + kMin + 15000),
          sess("Cursor", T + kMin + 15000, T + 5 * kMin)},
         now,
         {{"Cursor", T, T + kMin, 1}, {"Slack", T + kMin, T + kMin + 15000, 1},
          {"Cursor", T + kMin + 15000, T + 5 * kMin, 1}}},
        {"nothing folds with two runs",
         {sess("Cursor", T, T + kMin), sess("Slack", T + kMin, T + kMin + 1)},
         now,
         {{"Cursor", T, T + kMin, 1}, {"Slack", T + kMin, T + kMin + 1, 1}}},
        {"a detour hours apart still folds",
         {sess("Cursor", T, T + kMin), sess("Slack", T + 3 * kHour, T + 3 * kHour + kSec),
          sess("Cursor", T + 5 * kHour, T + 5 * kHour + kMin)},
         now,
         {{"Cursor", T, T + 5 * kHour + kMin, 3}}},
        {"a chain of detours folds into one run",
         {sess("Cursor", T, T + kMin), sess("Slack", T + kMin, T + kMin + kSec),
          sess("Cursor", T + kMin + kSec, T + 2 * kMin), sess("Mail", T + 2 * kMin, T + 2 * kMin + kSec),
          sess("Cursor", T + 2 * kMin + kSec, T + 3 * kMin)},
         now,
         {{"Cursor", T, T + 3 * kMin, 5}}},
        {"the runs after a fold follow it in order",
         {sess("Mail", T - kHour, T - kHour + kMin), sess("Cursor", T, T + kMin), sess("Slack", T + kMin, T + kMin + kSec),
          sess("Cursor", T + kMin + kSec, T + 2 * kMin), sess("Zoom", T + kHour, T + 2 * kHour),
          sess("Notes", T + 3 * kHour, T + 4 * kHour)},
         now,
         {{"Mail", T - kHour, T - kHour + kMin, 1}, {"Cursor", T, T + 2 * kMin, 3},
          {"Zoom", T + kHour, T + 2 * kHour, 1}, {"Notes", T + 3 * kHour, T + 4 * kHour, 1}}},
        {"folding into an open run leaves it open",
         {sess("Cursor", T, T + kMin), sess("Slack", T + kMin, T + kMin + kSec), sess("Cursor", T + 2 * kMin, 0)},
         now,
         {{"Cursor", T, 0, 3}}},
        {"an open detour lasts until now",
         {sess("Cursor", T, T + kMin), sess("Slack", T + kMin, 0), sess("Cursor", T + kMin + kSec, T + 2 * kMin)},
         T + kMin + 20 * kSec,
         {{"Cursor", T, T + kMin, 1}, {"Slack", T + kMin, 0, 1}, {"Cursor", T + kMin + kSec, T + 2 * kMin, 1}}},
        {"a session ending before it starts lasts nothing",
         {sess("Cursor", T, T + kMin), sess("Slack", T + 2 * kMin, T + kMin), sess("Cursor", T + 3 * kMin, T + 4 * kMin)},
         now,
         {{"Cursor", T, T + 4 * kMin, 3}}},
        {"empty journal", {}, now, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<activity::AppSession> before = c.in;
        EXPECT_EQ(runs_of(consolidate_sessions(c.in, c.now, kOptions)), c.out);
        EXPECT_EQ(c.in, before);
    }
}

// Builds a one-session run with an empty second field, as input for build_moments.
ConsolidatedSession run(const std::string& app, std::uint64_t start, std::uint64_t end) {
    return {app, "", start, end, 1};
}

TEST(BuildMomentsTest, Moments) {
    // With a 20-minute minimum, "half of it" is 10 minutes: a later application has to stay at
    // least that long to open a new moment.
    constexpr std::uint64_t kMinMoment = 20 * kMin;
    // A DayMoment reduced to its bounds, its primary application with that application's time, and
    // the number of runs it holds.
    struct Moment {
        std::uint64_t start, end;
        std::string primary;
        std::uint64_t primary_ms;
        std::size_t sessions;
    };
    struct Case {
        const char* name;
        std::vector<ConsolidatedSession> in;
        std::uint64_t now;
        std::vector<Moment> out;
    };
    const std::uint64_t now = T + 10 * kHour;
    // Worked case for the primary. Cursor has 12 minutes, while the two Slack labels share one
    // abstract name and add up to 7 + 7 = 14 minutes. The Slack time wins and is reported under
    // the first label seen. In the first case, Mail's 10 minutes fall short of the minimum, so
    // Cursor's 60 minutes land in the same moment and Cursor becomes its primary.
    const Case cases[] = {
        {"a first stretch under the minimum absorbs what follows",
         {run("Mail", T, T + 10 * kMin), run("Cursor", T + 10 * kMin, T + 70 * kMin)},
         now,
         {{T, T + 70 * kMin, "Cursor", 60 * kMin, 2}}},
        {"after the minimum, another application for half of it starts a moment",
         {run("Mail", T, T + 30 * kMin), run("Cursor", T + 30 * kMin, T + 40 * kMin)},
         now,
         {{T, T + 30 * kMin, "Mail", 30 * kMin, 1}, {T + 30 * kMin, T + 40 * kMin, "Cursor", 10 * kMin, 1}}},
        {"a shorter stay joins the moment",
         {run("Mail", T, T + 30 * kMin), run("Cursor", T + 30 * kMin, T + 40 * kMin - 1)},
         now,
         {{T, T + 40 * kMin - 1, "Mail", 30 * kMin, 2}}},
        {"the opening application returning always joins",
         {run("Mail", T, T + 30 * kMin), run("You were in Mail", T + 2 * kHour, T + 3 * kHour)},
         now,
         {{T, T + 3 * kHour, "Mail", 90 * kMin, 2}}},
        {"the primary sums the time of one abstract name under its first label",
         {run("Cursor", T, T + 12 * kMin), run("You were in Slack", T + 12 * kMin, T + 19 * kMin),
          run("Mail", T + 19 * kMin, T + 20 * kMin), run("Slack", T + 20 * kMin, T + 27 * kMin)},
         now,
         {{T, T + 27 * kMin, "You were in Slack", 14 * kMin, 4}}},
        {"an open last session ends the moment at now",
         {run("Mail", T, T + 30 * kMin), run("Cursor", T + 30 * kMin, 0)},
         T + 45 * kMin,
         {{T, T + 30 * kMin, "Mail", 30 * kMin, 1}, {T + 30 * kMin, T + 45 * kMin, "Cursor", 15 * kMin, 1}}},
        {"an earlier long session keeps the latest end",
         {run("Mail", T, T + 2 * kHour), run("Cursor", T + 10 * kMin, T + 15 * kMin)},
         now,
         {{T, T + 2 * kHour, "Mail", 2 * kHour, 2}}},
        {"no sessions", {}, now, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Moment> got;
        for (const DayMoment& m : build_moments(c.in, c.now, kMinMoment)) {
            // A moment never ends at 0: when its last run is still open, the moment ends at now
            // instead.
            EXPECT_NE(m.end_ms, 0u);
            got.push_back({m.start_ms, m.end_ms, m.primary_app, m.primary_ms, m.sessions.size()});
        }
        // Asserting the size first keeps the loop below from indexing past either list.
        ASSERT_EQ(got.size(), c.out.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, c.out[i].start) << i;
            EXPECT_EQ(got[i].end, c.out[i].end) << i;
            EXPECT_EQ(got[i].primary, c.out[i].primary) << i;
            EXPECT_EQ(got[i].primary_ms, c.out[i].primary_ms) << i;
            EXPECT_EQ(got[i].sessions, c.out[i].sessions) << i;
        }
    }
}

// The two together over a morning as the journal records it: noise, a blip and
// a long stretch in another application.
TEST(BuildMomentsTest, FromJournalSessions) {
    // The Dock entry is dropped as noise. That leaves the 5-second Slack blip between two Cursor
    // labels of one abstract name, so it folds. The result is three runs: Cursor with 3 sessions
    // (T to T+40 min), Zoom (T+41 to T+90 min) and the still-open Slack.
    const std::vector<activity::AppSession> journal = {
        sess("Cursor", T, T + 25 * kMin),
        sess("Slack", T + 25 * kMin, T + 25 * kMin + 5 * kSec),
        sess("Dock", T + 25 * kMin + 5 * kSec, T + 25 * kMin + 6 * kSec),
        sess("/Applications/Cursor.app", T + 25 * kMin + 6 * kSec, T + 40 * kMin),
        sess("Zoom", T + 41 * kMin, T + 90 * kMin),
        sess("Slack", T + 90 * kMin, 0),
    };
    // Five minutes after Slack opened, so the open run has lasted 5 minutes.
    const std::uint64_t now = T + 95 * kMin;
    const auto runs = consolidate_sessions(journal, now, kOptions);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].session_count, 3u);
    // Cursor's 40 minutes pass the 20-minute minimum, and Zoom stays 49 minutes (at least half of
    // the minimum), so Zoom opens a second moment. Slack's 5 minutes are under 10, so it joins
    // Zoom's moment, which then ends at now.
    const auto moments = build_moments(runs, now, 20 * kMin);
    ASSERT_EQ(moments.size(), 2u);
    EXPECT_EQ(moments[0].primary_app, "Cursor");
    EXPECT_EQ(moments[0].primary_ms, 40 * kMin);
    EXPECT_EQ(moments[1].primary_app, "Zoom");
    EXPECT_EQ(moments[1].start_ms, T + 41 * kMin);
    EXPECT_EQ(moments[1].end_ms, now);
    ASSERT_EQ(moments[1].sessions.size(), 2u);
    // Only the moment is closed at now; the run stored inside it keeps its end of 0.
    EXPECT_EQ(moments[1].sessions[1].end_ms, 0u);  // the session itself stays open
}

}  // namespace
}  // namespace velmor::briefing
