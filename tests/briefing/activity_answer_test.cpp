// Plain-English answers from the journal: the sentences, the confidence, the
// evidence, local-time windows, times away, and questions that try to break it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "briefing/activity_answer.h"
#include "briefing/recall_fixture.h"

namespace velmor::briefing {
namespace {

using testing::kDayMs;
using testing::kHourMs;
using testing::kMinuteMs;
using testing::local_ms;

// Each test answers from the fixture's store and its clock_, so the records put in through
// session, edit, claim or records_ directly are all a question can see.
class ActivityAnswerTest : public testing::RecallFixture {
protected:
    ActivityAskAnswer ask(const std::string& q) { return answer_activity_question(&store(), q, clock_); }
    // Labels are gathered in evidence order so a test can check both the wording and the ordering
    // in one comparison.
    static std::vector<std::string> labels(const ActivityAskAnswer& a) {
        std::vector<std::string> out;
        for (const auto& e : a.evidence) out.push_back(e.label);
        return out;
    }
};

// The Cursor session, the edit and the claim share the window but not the app, so only the three
// Slack sessions count: 42 + 30 + 21 = 93 min, spoken as 1h 33m.
TEST_F(ActivityAnswerTest, TimeInAnApp) {
    session("Slack", now_ - 5 * kHourMs, 42);
    session("Slack", now_ - 3 * kHourMs, 30);
    session("Slack", now_ - kHourMs, 21);
    session("Cursor", now_ - 2 * kHourMs, 50);
    edit("/home/u/notes.txt", now_ - 2 * kHourMs);
    claim("claude-code", "FILE_WRITE", "/home/u/notes.txt", now_ - 2 * kHourMs);

    const auto a = ask("Slack");
    EXPECT_TRUE(a.answered);
    EXPECT_EQ(a.text, "You spent 1h 33m in Slack recently (3 sessions).");
    EXPECT_NEAR(a.confidence, 0.9, 1e-9);
    // The evidence comes newest first: the 21-minute session started an hour ago, the 42-minute
    // one five hours ago. The notes repeat the labels.
    const std::vector<std::string> expected = {"Slack \xE2\x80\x94 21 min", "Slack \xE2\x80\x94 30 min",
                                               "Slack \xE2\x80\x94 42 min"};
    EXPECT_EQ(labels(a), expected);
    EXPECT_EQ(a.notes, expected);
    ASSERT_EQ(a.evidence.size(), 3u);
    EXPECT_EQ(a.evidence[0].kind, "app_session");
    EXPECT_EQ(a.evidence[0].app, "Slack");
    // The evidence carries the session's own span, 21 minutes from its start, not the window asked
    // about.
    EXPECT_EQ(a.evidence[0].start_ms, now_ - kHourMs);
    EXPECT_EQ(a.evidence[0].end_ms, now_ - kHourMs + 21 * kMinuteMs);
}

// Each case checks one boundary of the spoken length. Under an hour only minutes are given, whole
// hours drop the minutes, and 59,999 ms is 1 ms short of a minute.
TEST_F(ActivityAnswerTest, SpokenDurations) {
    struct Case {
        std::uint64_t length_ms;
        std::string text;
    };
    const Case cases[] = {
        {45 * kMinuteMs, "You spent 45m in Slack recently (1 session)."},
        {90 * kMinuteMs, "You spent 1h 30m in Slack recently (1 session)."},
        {120 * kMinuteMs, "You spent 2h in Slack recently (1 session)."},
        {59'999, "You spent less than a minute in Slack recently (1 session)."},
    };
    for (const auto& c : cases) {
        // The records are cleared so each case is answered from its single session alone.
        records_ = {};
        records_.sessions.push_back({"", "Slack", "", now_ - 3 * kHourMs, now_ - 3 * kHourMs + c.length_ms});
        // The lower-case "slack" with "in" in front must still find the Slack session.
        const auto a = ask("in slack");
        EXPECT_EQ(a.text, c.text);
        EXPECT_NEAR(a.confidence, 0.8, 1e-9);  // one hit of 70
    }
}

// The question names both a file and an app that has no sessions. The sentence speaks of Slack
// with no session count, and the only evidence is the edit of notes.txt; the Cursor session is not
// cited.
TEST_F(ActivityAnswerTest, AnAppWithoutSessionsAndAFileThatWasEdited) {
    edit("/home/u/notes.txt", now_ - kHourMs);
    session("Cursor", now_ - 2 * kHourMs, 30);
    const auto a = ask("notes.txt in Slack");
    EXPECT_EQ(a.text, "You spent less than a minute in Slack recently.");
    ASSERT_EQ(a.evidence.size(), 1u);
    EXPECT_EQ(a.evidence[0].label, "Edited notes.txt \xE2\x80\x94 /home/u/notes.txt");
}

// A session three days old matches none of these questions: an app, a day, and free words. Each
// gets its own fallback sentence.
TEST_F(ActivityAnswerTest, NothingFound) {
    session("Cursor", now_ - 3 * kDayMs, 30);
    const std::pair<std::string, std::string> cases[] = {
        {"Slack", "I don't have recorded time in Slack yet."},
        {"what was I doing yesterday",
         "I don't have recorded activity that matches that moment. App focus is always collected when running; "
         "file context only appears when file activity is enabled."},
        {"the invoice draft?", "Nothing in your journal matches \"invoice draft\". Try an app name, file name, or "
                               "time of day."},
    };
    for (const auto& [q, text] : cases) {
        const auto a = ask(q);
        // A miss is still an answer, with low confidence and a note. This keeps it apart from the
        // questions below that are not answered at all.
        EXPECT_TRUE(a.answered) << q;
        EXPECT_EQ(a.text, text);
        EXPECT_NEAR(a.confidence, 0.15, 1e-9);
        EXPECT_EQ(a.notes, std::vector<std::string>{"No matching sessions or file edits in the local record"});
        EXPECT_TRUE(a.evidence.empty());
    }
}

TEST_F(ActivityAnswerTest, NotAnswered) {
    session("Slack", now_ - kHourMs, 30);
    // A null store gives no answer even for a question the answerer would otherwise take.
    EXPECT_FALSE(answer_activity_question(nullptr, "what was I doing yesterday", clock_).answered);
    // Questions outside the journal's reach leave answered false with empty text and no evidence,
    // so another answerer can take them.
    for (const char* q : {"why is my mac slow", "what changed in the last hour", "what is this"}) {
        const auto a = ask(q);
        EXPECT_FALSE(a.answered) << q;
        EXPECT_TRUE(a.text.empty());
        EXPECT_TRUE(a.evidence.empty());
    }
}

// Only the FILE_WRITE claim has an edit of its path, 4 s before it, and so it is marked as seen.
// The FILE_DELETE path has no edit and is marked as not confirmed.
TEST_F(ActivityAnswerTest, WhatTheAgentDid) {
    const std::uint64_t w = now_ - 2 * kDayMs;
    edit("/home/u/proj/app.cpp", w - 4'000);
    claim("claude-code", "FILE_WRITE", "/home/u/proj/app.cpp", w);
    claim("cursor-bot", "COMMAND_EXEC", "", w - kHourMs, "CORROBORATED");
    claim("claude-code", "FILE_DELETE", "/home/u/proj/gone.txt", w - 2 * kHourMs);
    const auto a = ask("what did the agent do");
    // The sentence names the first evidence item and counts the rest: four items give "plus 3
    // other journal moments".
    EXPECT_EQ(a.text,
              "claude-code reported FILE_WRITE (REPORTED \xC2\xB7 /home/u/proj/app.cpp \xC2\xB7 local record saw "
              "matching file touch), plus 3 other journal moments.");
    const std::vector<std::string> expected = {
        "claude-code reported FILE_WRITE \xE2\x80\x94 REPORTED \xC2\xB7 /home/u/proj/app.cpp \xC2\xB7 local record "
        "saw matching file touch",
        "cursor-bot reported COMMAND_EXEC \xE2\x80\x94 CORROBORATED",
        "claude-code reported FILE_DELETE \xE2\x80\x94 REPORTED \xC2\xB7 /home/u/proj/gone.txt \xC2\xB7 local "
        "record did not confirm path",
        "Edited app.cpp \xE2\x80\x94 /home/u/proj/app.cpp",
    };
    // The claims come newest first, at w, w - 1h and w - 2h, ahead of the edit. The edit has no
    // app.
    EXPECT_EQ(labels(a), expected);
    EXPECT_EQ(a.evidence[0].kind, "agent_activity");
    EXPECT_EQ(a.evidence[0].app, "claude-code");
    EXPECT_EQ(a.evidence[3].kind, "file_edit");
    EXPECT_EQ(a.evidence[3].app, "");
    EXPECT_NEAR(a.confidence, 0.92, 1e-9);  // 0.35 + 0.4 + 0.2, capped
}

TEST_F(ActivityAnswerTest, WhenAFileWasEdited) {
    edit("/home/u/proj/src/main.cpp", now_ - 3 * kHourMs);
    edit("/home/u/proj/test/main.cpp", now_ - 2 * kHourMs);
    edit("/home/u/notes.txt", now_ - kHourMs);
    session("Cursor", now_ - 4 * kHourMs, 30);
    struct Case {
        std::string question;
        std::string text;
        std::size_t evidence;
    };
    // The base name matches both main.cpp files, and the newer one, under test, leads. With a
    // directory in the question, only the exact path is matched.
    const Case cases[] = {
        {"editing main.cpp", "You were mainly in Edited main.cpp (/home/u/proj/test/main.cpp), with 1 other recorded "
                             "moment in that window.", 2},
        // A path, not a base name: only the file under src.
        {"editing src/main.cpp", "You were mainly in Edited main.cpp (/home/u/proj/src/main.cpp).", 1},
    };
    for (const auto& c : cases) {
        const auto a = ask(c.question);
        EXPECT_EQ(a.text, c.text) << c.question;
        EXPECT_EQ(a.evidence.size(), c.evidence) << c.question;
        if (!a.evidence.empty()) {
            EXPECT_EQ(a.evidence[0].kind, "file_edit");
        }
    }
}

TEST_F(ActivityAnswerTest, WindowsFollowLocalTime) {
    // Now is 16:30 on Wednesday, two hours ahead of UTC.
    session("Slack", local_ms(2026, 6, 16, 10, 0), 42);
    session("Notion", local_ms(2026, 6, 17, 0, 30), 20);  // still yesterday in UTC
    session("Figma", local_ms(2026, 6, 17, 15, 10), 25);
    session("Zoom", local_ms(2026, 6, 17, 13, 10), 10);  // 3pm read two hours the wrong way
    session("Mail", local_ms(2026, 6, 15, 9, 0), 15);
    edit("/home/u/old.txt", now_ - 3 * kDayMs);  // has no end, but lies before yesterday
    struct Case {
        std::string question;
        std::string text;
    };
    // Each phrase selects a local calendar day or hour. 17 June 2026 is a Wednesday, so "on
    // Monday" and "last mon" both reach 15 June and the Mail session.
    const Case cases[] = {
        {"what was I doing yesterday", "You were mainly in Slack (42 min)."},
        {"what was I doing at 3pm", "You were mainly in Figma (25 min)."},
        {"what was I doing on Monday", "You were mainly in Mail (15 min)."},
        {"what was I doing last mon", "You were mainly in Mail (15 min)."},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.question).text, c.text) << c.question;
}

// Sessions at 9:00, 10:00 and 11:00 yesterday, all 30 min long, are added one per round. The
// latest one added is named, and the others are counted as moments.
TEST_F(ActivityAnswerTest, OtherMomentsAreCounted) {
    const std::uint64_t y = local_ms(2026, 6, 16, 9, 0);
    const char* apps[] = {"Slack", "Cursor", "Figma"};
    const std::string texts[] = {
        "You were mainly in Slack (30 min).",
        "You were mainly in Cursor (30 min), with 1 other recorded moment in that window.",
        "You were mainly in Figma (30 min), with 2 other recorded moments in that window.",
    };
    for (std::size_t n = 1; n <= 3; ++n) {
        session(apps[n - 1], y + (n - 1) * kHourMs, 30);
        const auto a = ask("what was I doing yesterday");
        EXPECT_EQ(a.text, texts[n - 1]);
        // Confidence grows by 0.05 per session: 0.8, 0.85, 0.9 for one, two and three.
        EXPECT_NEAR(a.confidence, 0.35 + 0.4 + 0.05 * static_cast<double>(n), 1e-9);
    }
}

TEST_F(ActivityAnswerTest, Confidence) {
    struct Case {
        std::string question;
        std::size_t sessions;
        double confidence;
    };
    // Six sessions would give five kept hits worth 1.0, but 0.92 is the ceiling here too.
    const Case cases[] = {
        {"Slack", 1, 0.8},
        {"Slack", 6, 0.92},             // five kept hits of 70 would give 1.0
        {"what was I doing", 1, 0.75},  // nothing to match on: a hit of 30
    };
    for (const auto& c : cases) {
        records_ = {};
        for (std::size_t i = 0; i < c.sessions; ++i) session("Slack", now_ - (i + 1) * kHourMs, 20);
        const auto a = ask(c.question);
        EXPECT_NEAR(a.confidence, c.confidence, 1e-9) << c.question << " " << c.sessions;
        // Evidence stops at five items however many sessions match.
        EXPECT_EQ(a.evidence.size(), std::min<std::size_t>(c.sessions, 5));
    }
}

// The three-hour gap between Cursor's end and Slack's start is the away stretch. The 10-minute gap
// between Slack and Mail is too short, so the claim inside it is left out.
TEST_F(ActivityAnswerTest, WhileIWasAway) {
    const std::uint64_t left = now_ - 8 * kHourMs;    // end of the session before the gap
    const std::uint64_t back = left + 3 * kHourMs;    // start of the one after
    session("Cursor", left - kHourMs, 60);
    session("Slack", back, 30);
    session("Mail", back + 40 * kMinuteMs, 30);  // 10 min gap: not away
    edit("/home/u/proj/build.log", left + kHourMs);
    claim("claude-code", "FILE_WRITE", "/home/u/proj/build.log", left + 2 * kHourMs);
    claim("claude-code", "COMMAND_EXEC", "", back + 35 * kMinuteMs);  // inside the short gap
    // Sixty later edits: the newest 50 since the gap began all lie after it.
    for (int i = 0; i < 60; ++i) edit("/home/u/later" + std::to_string(i) + ".md", back + 5 * kMinuteMs + i * 1000);

    // Only the build.log edit and the claim at left + 2h fall in the stretch. The sixty later
    // edits all come after back, so two items are cited.
    const auto a = ask("what happened while I was away?");
    EXPECT_EQ(a.text,
              "claude-code during quiet stretch (REPORTED \xC2\xB7 /home/u/proj/build.log), plus 1 other journal "
              "moment.");
    ASSERT_EQ(a.evidence.size(), 2u);
    EXPECT_EQ(a.evidence[0].kind, "agent_activity");
    // Claim evidence found this way carries no app.
    EXPECT_EQ(a.evidence[0].app, "");
    // The edit's label says that the quiet stretch was inferred from gaps and not reported by the
    // system.
    EXPECT_EQ(a.evidence[1].label,
              "Edited build.log \xE2\x80\x94 During a quiet stretch (inferred \xE2\x80\x94 no OS sleep API) \xC2\xB7 "
              "/home/u/proj/build.log");
    EXPECT_EQ(a.evidence[1].start_ms, left + kHourMs);
}

TEST_F(ActivityAnswerTest, OddJournalsAndQuestions) {
    // End before start, start at the epoch, start years back, and an open session.
    records_.sessions.push_back({"", "Slack", "", now_ - kHourMs, now_ - 2 * kHourMs});
    // The session starting at the epoch spans [0, now - 3h], which already holds the session from
    // 3000 days back. The session with an empty app name is not Slack and is left out.
    records_.sessions.push_back({"", "Slack", "", 0, now_ - 3 * kHourMs});
    records_.sessions.push_back({"", "Slack", "", now_ - 3000 * kDayMs, now_ - 5 * kHourMs});
    records_.sessions.push_back({"", "Slack", "", now_ - 10 * kMinuteMs, 0});
    records_.sessions.push_back({"", "", "", now_ - 7 * kHourMs, now_ - 6 * kHourMs});
    // They consolidate to [0, now - 3h], the backwards [now - 1h, now - 2h] and
    // the open one; the backwards one counts as nothing, not as a wrapped length.
    const std::uint64_t minutes = (now_ - 3 * kHourMs + 10 * kMinuteMs) / kMinuteMs;
    // The open session counts 10 minutes up to now, so the total is now - 3h + 10 min in minutes.
    // Three merged sessions are reported.
    const auto a = ask("Slack");
    EXPECT_EQ(a.text, "You spent " + std::to_string(minutes / 60) + "h " + std::to_string(minutes % 60) +
                          "m in Slack recently (3 sessions).");

    // The hostile questions hold quotes and control bytes, invalid UTF-8, 8192 extra bytes,
    // numbers too large for any hour, and an embedded NUL. Each must still get a non-empty answer
    // with at most five items.
    const std::string questions[] = {
        "what was I \"doing\" \\ in\tSlack\n\x01",
        "what was I doing in caf\xC3\xA9 \xFF\xFE",
        "what was I doing " + std::string(8192, 'y'),
        "what was I doing at 99999999999999pm",
        "what was I doing at 99999999999999:99999999999999",
        std::string("what was I doing \0 yesterday", 28),
    };
    for (const auto& q : questions) {
        const auto b = ask(q);
        EXPECT_TRUE(b.answered) << q.size();
        EXPECT_FALSE(b.text.empty());
        EXPECT_LE(b.evidence.size(), 5u);
    }
}

}  // namespace
}  // namespace velmor::briefing
