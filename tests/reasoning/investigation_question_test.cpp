// How a question is read: the application it names (by list order, not by
// position) and the kind of answer it asks for, by plain substring search.
#include <gtest/gtest.h>

#include <string>

#include "reasoning/investigation_question.h"
#include "util/ascii.h"

namespace velmor::intelligence {
namespace {

// Only A to Z change; the two-byte UTF-8 sequence, 0xFF and 0x01 pass through byte for byte.
TEST(InvestigationQuestion, LowerCasingChangesOnlyAsciiLetters) {
    EXPECT_EQ(util::ascii_lower("Why Is GIT Slow?"), "why is git slow?");
    EXPECT_EQ(util::ascii_lower("\xC3\x80" "BC\xFF\x01Z"), "\xC3\x80" "bc\xFF\x01z");
    EXPECT_EQ(util::ascii_lower(""), "");
}

// The 15 keywords are the first 15 application names, in the same order; the application list then
// goes on to 22, with "opencode" at 15 and "code" at 17.
TEST(InvestigationQuestion, NameListsKeepTheirOrder) {
    const auto& keywords = investigation_query_keywords();
    const auto& apps = investigation_application_names();
    ASSERT_EQ(keywords.size(), 15u);
    ASSERT_EQ(apps.size(), 22u);
    EXPECT_EQ(keywords.front(), "chrome");
    EXPECT_EQ(keywords.back(), "git");
    for (std::size_t i = 0; i < keywords.size(); ++i) EXPECT_EQ(apps[i], keywords[i]);
    EXPECT_EQ(apps[15], "opencode");
    EXPECT_EQ(apps[17], "code");
    EXPECT_EQ(apps.back(), "figma");
    // The same address on a second call shows that the list is a single stored instance.
    EXPECT_EQ(&investigation_query_keywords(), &keywords);  // built once
}

// Each case states all five flags in one bitmask, and each flag is checked on its own, so a flag
// that is set but not expected also fails.
TEST(InvestigationQuestion, Analysis) {
    enum Flag { kChanges = 1, kSlow = 2, kMemory = 4, kCpu = 8, kOverview = 16 };
    const struct {
        const char* question;  // as the caller passes it: already lower-cased
        const char* target;
        int flags;
    } cases[] = {
        {"", "", 0},
        {"why is git slow", "git", kSlow},
        {"why is github slow", "git", kSlow},
        {"is vscode using much ram", "vscode", kMemory},
        {"opencode keeps freezing", "opencode", kSlow},
        {"opencode in the terminal is stuck", "terminal", kSlow},
        {"code is frozen", "code", kSlow},
        // Substrings, not words: "lag" inside "flag", "ram" inside "program", "core" inside "score".
        {"what does this flag do", "", kSlow},
        {"which program is it", "", kMemory},
        {"my score", "", kCpu},
        {"what did i do this morning", "", kChanges},
        {"what changed today while chrome was slow", "chrome", kChanges | kSlow},
        {"is zoom using a lot of memory", "zoom", kMemory},
        {"how much processor time", "", kCpu},
        {"what's going on", "", kOverview},
        {"anything weird", "", kOverview},
        {"something weird with memory", "", kOverview | kMemory},
        {"weird cpu figures", "", kOverview | kCpu},
        {"an unusual process", "", kOverview},
        {"weird", "", 0},
        {"unusual day", "", 0},
        {"system status please", "", kOverview},
        {"spotify and figma", "spotify", 0},
        {"figma and spotify", "spotify", 0},
    };
    // The target is the first list entry found anywhere in the question, so "opencode in the
    // terminal" gives "terminal", which comes earlier in the list than "opencode", and "spotify
    // and figma" gives "spotify" in either word order.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        // Called with text that is already lower-case, as the table holds it; the function is not
        // asked to fold case itself.
        const QuestionAnalysis a = analyze_question(c.question);
        EXPECT_EQ(a.target_app, c.target);
        EXPECT_EQ(a.about_changes, (c.flags & kChanges) != 0);
        EXPECT_EQ(a.about_slowness, (c.flags & kSlow) != 0);
        EXPECT_EQ(a.about_memory, (c.flags & kMemory) != 0);
        EXPECT_EQ(a.about_cpu, (c.flags & kCpu) != 0);
        EXPECT_EQ(a.about_overview, (c.flags & kOverview) != 0);
    }
}

}  // namespace
}  // namespace velmor::intelligence
