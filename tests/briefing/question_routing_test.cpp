// Which source an ASK question goes to: the machine-change, bare-application,
// machine-vitals, journal-preference and activity tests side by side.
#include <gtest/gtest.h>

#include <string>

#include "briefing/question_routing.h"

namespace velmor::briefing {
namespace {

TEST(QuestionRoutingTest, Classification) {
    struct Case {
        const char* question;
        bool temporal, bare, vitals, prefer_journal, activity;
    };
    const Case cases[] = {
        // Machine changes, unless the user's absence, a past day or a weekday is named.
        {"What changed in the last hour", true, false, false, false, false},
        {"any changes?", true, false, false, false, false},
        {"what changed yesterday", false, false, false, true, true},
        {"what changed while I was away", false, false, false, true, true},
        {"What changed on Monday?", false, false, false, true, true},
        {"anything new lately", true, false, false, false, false},
        {"what was I doing lately", false, false, false, true, true},
        {"files changed", true, false, false, false, false},
        {"what changed I was working on", true, false, false, false, false},  // a change phrase wins
        {"changed the slides I was working on", false, false, false, true, true},
        // A bare application name, with stopwords around it at most.
        {"Chrome", false, true, false, true, true},
        {"google chrome", false, true, false, true, true},
        {"Open Slack?", false, false, false, true, true},  // "open" is a word, not a name
        {"Cursor app", false, true, false, true, true},
        {"the Slack app?", false, true, false, true, true},
        {"How is Chrome", false, false, false, true, false},  // a name filter alone leaves no term
        {"opencode", false, false, false, true, false},       // a Recall name, not a bare one
        // Machine vitals match inside longer words too.
        {"why is my cpu so high", false, false, true, false, false},
        {"my new program", false, false, true, false, false},
        {"red flag", false, false, true, false, false},
        {"fancy dinner", false, false, true, false, false},
        {"it runs hot today", false, false, true, false, false},
        {"Slack is using too much memory", false, false, true, false, false},
        // Activity.
        {"what is this", false, false, false, true, false},
        {"what is this invoice", false, false, false, true, true},
        {"At 3pm what was I doing", false, false, false, true, true},
        {"meeting at 10am", false, false, false, true, true},
        {"sunday", false, false, false, true, true},
        {"time in Figma", false, true, false, true, true},  // "time" and "in" are stopwords
        {"in Photoshop", false, false, false, true, false},
        {"notes.txt", false, false, false, true, false},
        {"what was I doing", false, false, false, true, true},
        {"", false, false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        EXPECT_EQ(looks_like_machine_temporal_question(c.question), c.temporal);
        EXPECT_EQ(looks_like_bare_app_question(c.question), c.bare);
        EXPECT_EQ(looks_like_machine_vitals_question(c.question), c.vitals);
        EXPECT_EQ(should_prefer_journal_for_ask(c.question), c.prefer_journal);
        EXPECT_EQ(looks_like_activity_question(c.question), c.activity);
    }
}

TEST(QuestionRoutingTest, HostileQuestionsAreBounded) {
    std::string big;
    while (big.size() < 8192) big += "what was I doing yesterday in Slack at 3pm? ";
    std::string control;
    for (int c = 1; c < 32; ++c) control.push_back(static_cast<char>(c));
    const std::string inputs[] = {
        "?!...", "\xff\xfe\xc3(\x80", control, big, std::string(8192, '7'), std::string("Slack\0cpu", 9),
    };
    for (const std::string& q : inputs) {
        (void)looks_like_machine_temporal_question(q);
        (void)looks_like_bare_app_question(q);
        (void)looks_like_machine_vitals_question(q);
        (void)should_prefer_journal_for_ask(q);
        (void)looks_like_activity_question(q);
    }
    EXPECT_FALSE(looks_like_activity_question("?!..."));
    EXPECT_TRUE(looks_like_activity_question(big));
    EXPECT_TRUE(looks_like_machine_vitals_question(std::string("Slack\0cpu", 9)));  // the whole text is read
}

}  // namespace
}  // namespace velmor::briefing
