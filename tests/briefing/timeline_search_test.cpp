// Recall search: which journal moments a question finds, how they score and
// join, and that the document stays valid JSON whatever the question holds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "briefing/recall_fixture.h"
#include "briefing/timeline_search.h"

namespace velmor::briefing {
namespace {

using testing::kDayMs;
using testing::kHourMs;
using testing::kMinuteMs;
using testing::local_ms;

// The cases below each isolate one scoring rule, so a failing row names the rule it breaks.
TEST(ScoreJournalTextTest, Rules) {
    // Builds a query with only the filters a case needs. A start of 0 leaves both bounds at 0,
    // which the cases treat as no time window; any other start gets a window from start to
    // start+1.
    auto query = [](std::string app, std::string file, std::vector<std::string> terms, std::uint64_t start) {
        RecallQuery q;
        q.app_filter = std::move(app);
        q.file_filter = std::move(file);
        q.terms = std::move(terms);
        q.start_ms = start;
        q.end_ms = start == 0 ? 0 : start + 1;
        return q;
    };
    struct Case {
        RecallQuery q;
        std::string primary, secondary, tertiary;
        int score;
    };
    // The rows fit these rules. An app filter matches the first or second text in any letter case,
    // but not the third (50). An unmatched file filter scores 0. A bare time window gives 30 and
    // an empty query 10. A term found in any of the three texts gives 50, and one matching term of
    // two is enough. An unmatched term scores 0 even inside a window.
    const Case cases[] = {
        {query("slack", "", {}, 0), "Slack Beta", "", "", 50},
        {query("SLACK", "", {}, 0), "x", "You were in Slack", "", 50},
        {query("slack", "", {}, 0), "Cursor", "You were in Cursor", "slack.txt", 0},  // not the third text
        {query("", "notes.txt", {}, 0), "Notes", "", "", 0},
        {query("", "", {}, 5), "Notes", "", "", 30},
        {query("", "", {}, 0), "Notes", "", "", 10},
        {query("", "", {"invoice"}, 0), "a", "b", "/docs/Invoice-7.pdf", 50},
        {query("", "", {"invoice", "meeting"}, 5), "Zoom Meeting", "", "", 50},
        {query("", "", {"invoice"}, 5), "Zoom", "", "", 0},
    };
    // Streaming the first and third texts names the failing row.
    for (const auto& c : cases)
        EXPECT_EQ(score_journal_text(c.q, c.primary, c.secondary, c.tertiary), c.score) << c.primary << "/" << c.tertiary;
}

// Projection of one result entry onto kind, score and start. The defaulted equality lets whole
// result lists be compared element by element, order included.
struct Entry {
    std::string kind;
    int score;
    std::uint64_t start;
    bool operator==(const Entry&) const = default;
};

// gtest calls PrintTo when a comparison fails, so mismatched lists print as kind:score@start
// instead of raw bytes.
void PrintTo(const Entry& e, std::ostream* os) { *os << e.kind << ":" << e.score << "@" << e.start; }

class TimelineSearchTest : public testing::RecallFixture {
protected:
    // Runs the real builder on the fixture's clock and store. with_journal false leaves activity
    // unset, which is the no-journal case.
    nlohmann::json search(const std::string& q, std::int32_t limit = 50, bool with_journal = true) {
        BriefingContext ctx;
        ctx.clock = &clock_;
        if (with_journal) ctx.activity = &store();
        const std::string text = build_timeline_search_json(ctx, q, limit);
        // Parsing with exceptions off turns malformed output into a discarded value. The check
        // below can then report the raw text instead of the test aborting on a throw.
        auto doc = nlohmann::json::parse(text, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << text;
        return doc;
    }
    // Entries keep document order, so every comparison of these lists also checks the sort.
    std::vector<Entry> entries(const std::string& q, std::int32_t limit = 50) {
        std::vector<Entry> out;
        const auto doc = search(q, limit);
        for (const auto& e : doc["entries"])
            out.push_back({e["kind"].get<std::string>(), e["score"].get<int>(), e["start_ms"].get<std::uint64_t>()});
        return out;
    }

    // Yesterday and today, with an edit and a report of last week that no
    // "yesterday" may take for its own.
    void fill_week() {
        // A fixed local instant on the day before the fixture's now; the "yesterday" cases below
        // rely on that.
        yesterday_ = local_ms(2026, 6, 16, 10, 0);
        session("Slack", yesterday_, 30);
        session("Cursor", yesterday_ + 2 * kHourMs, 40);
        // Today's Slack session, two hours before now. It is the newest moment, so it comes first
        // in unfiltered results.
        session("Slack", now_ - 2 * kHourMs, 20);
        edit("/home/u/proj/src/main.cpp", yesterday_ + 10 * kMinuteMs);
        // Three days back: outside yesterday, but still found when the question names no time.
        edit("/home/u/notes.txt", now_ - 3 * kDayMs);
        claim("claude-code", "FILE_WRITE", "/home/u/proj/src/main.cpp", yesterday_ + 11 * kMinuteMs);
        // Four days back. Only the "agent" questions bring reports from outside yesterday into the
        // results.
        claim("cursor-agent", "COMMAND_EXEC", "", now_ - 4 * kDayMs);
    }
    std::uint64_t yesterday_ = 0;
};

TEST_F(TimelineSearchTest, QuestionsScoreTheirMoments) {
    fill_week();
    const std::uint64_t y = yesterday_;
    const std::uint64_t today_slack = now_ - 2 * kHourMs;
    const std::uint64_t main_cpp = y + 10 * kMinuteMs, notes = now_ - 3 * kDayMs;
    const std::uint64_t claude = y + 11 * kMinuteMs, cursor = now_ - 4 * kDayMs;
    struct Case {
        std::string question;
        std::vector<Entry> expected;
    };
    // Comparing rows shows how words add. With no time, a session scores 30 and an edit 20.
    // "yesterday" lifts them to 50 and 30 and brings the report in at 18. Naming the app gives 70.
    // "agent" lifts reports to 45, and together with "yesterday" puts the report above the edit.
    const Case cases[] = {
        // Nothing to match on: sessions 30, edits 20, reports left out, newest first.
        {"", {{"app_session", 30, today_slack}, {"app_session", 30, y + 2 * kHourMs}, {"app_session", 30, y},
              {"file_edit", 20, main_cpp}, {"file_edit", 20, notes}}},
        {"Slack", {{"app_session", 70, today_slack}, {"app_session", 70, y}}},
        // The window holds yesterday's instants only, not last week's.
        {"yesterday", {{"app_session", 50, y + 2 * kHourMs}, {"app_session", 50, y}, {"file_edit", 30, main_cpp},
                       {"agent_activity", 18, claude}}},
        {"what did the agent do yesterday?", {{"app_session", 50, y + 2 * kHourMs}, {"app_session", 50, y},
                                              {"agent_activity", 45, claude}, {"file_edit", 30, main_cpp}}},
        // "agent" names who acted: every report of the month, not only agent ids containing it.
        {"what did the agent do", {{"agent_activity", 45, claude}, {"agent_activity", 45, cursor},
                                   {"app_session", 30, today_slack}, {"app_session", 30, y + 2 * kHourMs},
                                   {"app_session", 30, y}, {"file_edit", 20, main_cpp}, {"file_edit", 20, notes}}},
        {"main.cpp", {{"file_edit", 60, main_cpp}}},
        // A filter with a folder in it is a path, which no base name contains.
        {"src/main.cpp", {{"file_edit", 60, main_cpp}}},
        {"SRC/Main.cpp", {{"file_edit", 60, main_cpp}}},
        {"invoice", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(entries(c.question), c.expected) << c.question;
}

TEST_F(TimelineSearchTest, EntriesCarryTheirTexts) {
    fill_week();
    const auto doc = search("yesterday");
    EXPECT_EQ(doc["version"], 1);
    EXPECT_EQ(doc["query"], "yesterday");
    const auto& e = doc["entries"];
    // The same four moments as the "yesterday" row of the scoring test, in the same order.
    ASSERT_EQ(e.size(), 4u);
    // Ids join a kind prefix to the start time, here that of the Cursor session two hours after
    // yesterday_.
    EXPECT_EQ(e[0]["id"], "sess-" + std::to_string(yesterday_ + 2 * kHourMs));
    EXPECT_EQ(e[0]["title"], "You were in Cursor");
    // The subtitle is the session's length: the 40 minutes given to session() in fill_week.
    EXPECT_EQ(e[0]["subtitle"], "40 min");
    EXPECT_EQ(e[0]["end_ms"], yesterday_ + 2 * kHourMs + 40 * kMinuteMs);
    EXPECT_EQ(e[2]["title"], "Edited main.cpp");
    EXPECT_EQ(e[2]["subtitle"], "/home/u/proj/src/main.cpp");
    // Edits are instants, so their entries carry no end time at all rather than a zero.
    EXPECT_FALSE(e[2].contains("end_ms"));
    EXPECT_EQ(e[3]["id"], "claim-" + std::to_string(yesterday_ + 11 * kMinuteMs));
    EXPECT_EQ(e[3]["title"], "claude-code reported FILE_WRITE");
    // A report's subtitle is its status, a separator and the claimed path.
    EXPECT_EQ(e[3]["subtitle"], "REPORTED \xC2\xB7 /home/u/proj/src/main.cpp");
}

TEST_F(TimelineSearchTest, OlderWindowsOfABusyJournal) {
    fill_week();
    // 250 edits and reports today: more than the 200 of each a search reads.
    for (int i = 0; i < 250; ++i) {
        // Spaced one second apart inside the last hour, so all 500 records are newer than anything
        // from yesterday.
        edit("/home/u/today" + std::to_string(i) + ".md", now_ - kHourMs + i * 1000);
        claim("claude-code", "FILE_WRITE", "/home/u/today.md", now_ - kHourMs + i * 1000);
    }
    // Yesterday's moments are still found, although the newest 200 of each kind all lie in the
    // last hour.
    const auto found = entries("yesterday");
    const std::vector<Entry> expected = {{"app_session", 50, yesterday_ + 2 * kHourMs},
                                         {"app_session", 50, yesterday_},
                                         {"file_edit", 30, yesterday_ + 10 * kMinuteMs},
                                         {"agent_activity", 18, yesterday_ + 11 * kMinuteMs}};
    EXPECT_EQ(found, expected);
    // The limit of 500 is above the 401 expected, so the count shows the per-kind read cap, not
    // the limit.
    EXPECT_EQ(entries("today", 500).size(), 1u + 200u + 200u);  // one session, then the newest 200 of each
}

TEST_F(TimelineSearchTest, NearbySessionsOfOneAppJoin) {
    const std::uint64_t t = now_ - 6 * kHourMs;
    struct Case {
        std::uint64_t gap_min;
        std::uint64_t second_len_min;  // 0: still open
        std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;  // start, end (0: open)
        std::string subtitle;
    };
    // The second session starts when the first, 10 minutes from t, ends; each case then adds its
    // gap.
    const std::uint64_t second = t + 10 * kMinuteMs;
    // A 4-minute gap joins: t to second+4+10 minutes, so 24 minutes in all. A 6-minute gap leaves
    // two separate 10-minute entries.
    const Case cases[] = {
        {4, 10, {{t, second + 4 * kMinuteMs + 10 * kMinuteMs}}, "24 min"},
        {6, 10, {{t, t + 10 * kMinuteMs}, {second + 6 * kMinuteMs, second + 16 * kMinuteMs}}, "10 min"},
        // Joined to a session that is still going, the entry is still going.
        {4, 0, {{t, 0}}, "active now"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty journal, so sessions from earlier cases cannot join.
        records_ = {};
        session("Slack", t, 10);
        // Named differently from the first session, yet the single expected entry in the joined
        // rows shows the two are joined.
        session("You were in Slack", second + c.gap_min * kMinuteMs, c.second_len_min);
        // Earlier and of another app: it must neither appear nor join.
        session("Cursor", t - 3 * kHourMs, 10);
        const auto doc = search("Slack");
        std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
        for (const auto& e : doc["entries"])
            got.emplace_back(e["start_ms"].get<std::uint64_t>(), e.value("end_ms", std::uint64_t{0}));
        // Sorted because only the spans matter here, not the result order.
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, c.expected) << c.gap_min;
        EXPECT_EQ(doc["entries"][0]["subtitle"], c.subtitle) << c.gap_min;
        // A joined entry keeps the 70 of a named-app match.
        EXPECT_EQ(doc["entries"][0]["score"], 70);
    }
}

TEST_F(TimelineSearchTest, LimitsAndMissingJournal) {
    fill_week();
    // Limits of zero and below still yield one entry rather than none.
    EXPECT_EQ(entries("", 0).size(), 1u);
    EXPECT_EQ(entries("", -5).size(), 1u);
    const auto two = entries("", 2);
    ASSERT_EQ(two.size(), 2u);
    // The newest moment, today's Slack session, comes first.
    EXPECT_EQ(two[0].start, now_ - 2 * kHourMs);
    // A context with a clock but no activity store, so there is no journal to search.
    BriefingContext ctx;
    ctx.clock = &clock_;
    // The whole document is compared byte for byte. The quotes in the question are escaped, the
    // keys come in this order, and entries is empty.
    EXPECT_EQ(build_timeline_search_json(ctx, "say \"hi\"", 20), R"({"version":1,"query":"say \"hi\"","entries":[]})");
}

TEST_F(TimelineSearchTest, HostileQuestionsKeepTheDocumentValid) {
    fill_week();
    // A session whose app name holds a quote, a backslash and a control byte, none of which may
    // reach the JSON unescaped.
    records_.sessions.push_back({"", "Bad\"App\\\x01", "", now_ - kHourMs, now_ - kHourMs + 5 * kMinuteMs});
    // Quotes, tabs and newlines; invalid UTF-8; very long or quote-heavy text; numbers far beyond
    // any clock time; time words with nothing after them; and NULs inside the string.
    const std::string questions[] = {
        "what \"was\" I doing\\ in\tSlack\n",
        "Bad\"App\\\x01",
        "caf\xC3\xA9 \xFF\xFE broken \xE2\x82",
        std::string(8192, 'x'),
        std::string(4096, ' ') + "yesterday" + std::string(4000, '"'),
        "99999999999999pm",
        "99999999999999:99999999999999",
        "last",
        "in",
        std::string("\0\0slack", 7),
    };
    for (const auto& q : questions) {
        const auto doc = search(q);
        // Only the size is streamed, since some questions are huge or hold bytes a log would
        // mangle.
        ASSERT_TRUE(doc.is_object()) << q.size();
        EXPECT_TRUE(doc["entries"].is_array());
    }
    // The hostile app name round-trips: escaped on the way out, restored by the parser.
    EXPECT_EQ(search("Bad\"App\\\x01")["entries"][0]["title"], "You were in Bad\"App\\\x01");
    // The length 7 ends the question right after the stray 0xFF byte. That byte comes back
    // replaced, so the echoed query stays valid UTF-8.
    EXPECT_EQ(search(std::string("caf\xC3\xA9 \xFF", 7))["query"], "caf\xC3\xA9 \xEF\xBF\xBD");
}

}  // namespace
}  // namespace velmor::briefing
