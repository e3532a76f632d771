// Recall's question parser: windows in a local zone with daylight saving,
// filters and terms, the word functions, and hostile input.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "briefing/recall_query.h"
#include "support/local_time.h"

namespace velmor::briefing {
namespace {

constexpr std::uint64_t kHour = 3'600'000;
constexpr std::uint64_t kDay = 24 * kHour;

// Milliseconds since the epoch of a UTC wall time.
std::uint64_t utc_ms(int y, unsigned mo, unsigned d, int h, int mi = 0) {
    using namespace std::chrono;
    const sys_days date = year{y} / month{mo} / day{d};
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(date.time_since_epoch() + hours{h} + minutes{mi}).count());
}

// Central European time: UTC+1, UTC+2 from the last Sunday of March to the last of October.
class RecallQueryTest : public ::testing::Test {
    velmor::testing::ScopedTimeZone zone_;  // in force for the whole test
};

struct WindowCase {
    const char* question;
    std::uint64_t now;
    std::uint64_t start;
    std::uint64_t end;
};

void expect_windows(const std::vector<WindowCase>& cases) {
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.question);
        const RecallQuery q = parse_recall_query(c.question, c.now);
        EXPECT_EQ(q.start_ms, c.start);
        EXPECT_EQ(q.end_ms, c.end);
    }
}

TEST_F(RecallQueryTest, WindowsOnAnOrdinaryDay) {
    // Wednesday 13 March 2024, 10:00 local (UTC+1); local midnight is 23:00 UTC the day before.
    const std::uint64_t now = utc_ms(2024, 3, 13, 9);
    const std::uint64_t d = utc_ms(2024, 3, 12, 23);
    expect_windows({
        {"what did I do", now, 0, 0},
        {"today", now, d, now + 60'000},
        {"this morning", now, d + 6 * kHour, now + 60'000},
        {"evening", now, d + 17 * kHour, now + 60'000},  // ends before it starts: matches nothing
        {"Lunch", now, d + 12 * kHour, now + 60'000},
        {"yesterday evening?", now, d - kDay + 17 * kHour, d - kDay + 22 * kHour},
        {"yesterday", now, d - kDay, d},
        {"yesterday today", now, d, now + 60'000},  // the later day word wins
        {"Wednesday", now, d - 7 * kDay, d - 6 * kDay},  // today's weekday means the previous one
        {"wed morning", now, d + 6 * kHour, d + 12 * kHour},  // ... unless narrowed; never clamped
        {"wednesday 9am", now, d + 9 * kHour, d + 10 * kHour},
        {"last monday", now, d - 2 * kDay, d - kDay},
        {"Monday", now, d - 2 * kDay, d - kDay},
        {"last, Thu.", now, d - 6 * kDay, d - 5 * kDay},
        {"tuesday yesterday", now, d - kDay, d},  // a weekday outranks the day word
        {"sunday night", now, d - 3 * kDay + 17 * kHour, d - 3 * kDay + 22 * kHour},
        {"3pm", now, d + 15 * kHour, d + 16 * kHour},
        {"3:15PM", now, d + 15 * kHour + 15 * 60'000, d + 16 * kHour + 15 * 60'000},
        {"12am", now, d, d + kHour},
        {"12pm", now, d + 12 * kHour, d + 13 * kHour},
        {"at 9:30?", now, d + 9 * kHour + 30 * 60'000, d + 10 * kHour + 30 * 60'000},
        {"9:30:15", now, d + 9 * kHour + 30 * 60'000, d + 10 * kHour + 30 * 60'000},
        {"at 9 then at 11", now, d + 11 * kHour, d + 12 * kHour},  // the last clock time wins
        {"yesterday at 11pm", now, d - kDay + 23 * kHour, d - kDay + 24 * kHour},
        {"evening at 20:00", now, d + 20 * kHour, d + 21 * kHour},  // a clock time outranks the part of day
        {"2024", now, d + 2024 * kHour, d + 2025 * kHour},  // digits read as a clock time
    });
}

TEST_F(RecallQueryTest, WindowsAcrossDaylightSavingChanges) {
    // Clocks went forward on Sunday 31 March 2024 at 02:00 CET. The Monday after
    // starts at 22:00 UTC; a fixed 24 h back lands at 23:00 local on Saturday.
    const std::uint64_t monday = utc_ms(2024, 4, 1, 8);  // 10:00 CEST
    const std::uint64_t d = utc_ms(2024, 3, 31, 22);
    // Sunday itself began at 00:00 CET (23:00 UTC); its evening is counted from there.
    const std::uint64_t sunday_now = utc_ms(2024, 3, 31, 18);  // 20:00 CEST
    const std::uint64_t sunday = utc_ms(2024, 3, 30, 23);
    // Clocks went back on Sunday 27 October 2024 at 03:00 CEST: that day is 25
    // hours long, so its fixed 24 h window closes at 23:00 local.
    const std::uint64_t october_now = utc_ms(2024, 10, 27, 22, 30);  // 23:30 CET
    const std::uint64_t october = utc_ms(2024, 10, 26, 22);
    expect_windows({
        {"yesterday", monday, d - kDay, d},
        {"sunday", monday, d - kDay, d},
        {"today", monday, d, monday + 60'000},
        {"yesterday evening", monday, d - kDay + 17 * kHour, d - kDay + 22 * kHour},
        {"evening", sunday_now, sunday + 17 * kHour, sunday_now + 60'000},
        {"3pm", sunday_now, sunday + 15 * kHour, sunday + 16 * kHour},
        {"today", october_now, october, october + kDay},  // already over: nothing to clamp
        {"last saturday", october_now, october - kDay, october},
    });
}

TEST_F(RecallQueryTest, FiltersAndTerms) {
    const std::uint64_t now = utc_ms(2024, 3, 13, 9);
    struct Case {
        const char* question;
        const char* app;
        const char* file;
        std::vector<std::string> terms;
    };
    const Case cases[] = {
        {"what was I doing in Slack, about the invoice", "Slack", "", {}},
        {"in (Cursor)?", "Cursor", "", {}},
        {"what was I doing in", "", "", {}},  // "in" at the end sets nothing
        {"in", "", "", {}},
        {"Slack", "Slack", "", {}},
        {"SLACK?", "SLACK", "", {}},
        {"Slack meeting", "", "", {"slack", "meeting"}},
        {"google chrome", "", "", {"google", "chrome"}},
        {"when did I edit notes.txt", "", "notes.txt", {"edit"}},
        {"src/main changes", "", "src/main", {"changes"}},
        {"the ReadMe", "", "ReadMe", {}},
        {"v1.2 release", "", "", {"release"}},  // digits make it a clock time, never a file
        {"what is this invoice", "", "", {"invoice"}},
        {"last week", "", "", {"last", "week"}},
        {"what's up, Doc?", "", "", {"what's", "up", "doc"}},
        {"Budget Review Q3", "", "", {"budget", "review"}},  // Q3 is a clock time
        {"Notes.app", "", "Notes.app", {}},
        {"in Slack notes.txt", "Slack", "notes.txt", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        const RecallQuery q = parse_recall_query(c.question, now);
        EXPECT_EQ(q.app_filter, c.app);
        EXPECT_EQ(q.file_filter, c.file);
        EXPECT_EQ(q.terms, c.terms);
        EXPECT_EQ(q.tokens, split_tokens(c.question));
    }
}

TEST(RecallWordsTest, TokensAndPunctuation) {
    EXPECT_EQ(split_tokens(" a\tb\n\nc \v\f\rd "), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(split_tokens("").empty());
    EXPECT_TRUE(split_tokens(" \t\r\n").empty());
    EXPECT_EQ(split_tokens("caf\xc3\xa9\xc2\xa0x"), (std::vector<std::string>{"caf\xc3\xa9\xc2\xa0x"}));  // no-break space is not ASCII

    const std::pair<std::string, std::string> strips[] = {
        {"?yesterday?", "yesterday"}, {"(a.b)", "a.b"}, {"...", ""}, {"", ""},
        {"don't", "don't"},           {"\xc2\xabx\xc2\xbb", "\xc2\xabx\xc2\xbb"}, {"~`x_", "x"},
    };
    for (const auto& [in, out] : strips) EXPECT_EQ(strip_punct(in), out) << in;

    const std::pair<std::string, int> days[] = {
        {"Monday", 1}, {"mon", 1}, {"TUES", 2}, {"wed", 3}, {"thurs", 4}, {"thur", 4}, {"Fri", 5},
        {"sat", 6},    {"SUN", 0}, {"sunday", 0}, {"mondays", -1}, {"", -1}, {"tu", -1},
    };
    for (const auto& [word, index] : days) EXPECT_EQ(weekday_index(word), index) << word;

    for (const char* w : {"The", "me", "HOURS", "a", "recall"}) EXPECT_TRUE(is_recall_stopword(w)) << w;
    for (const char* w : {"slack", "", "last", "thes"}) EXPECT_FALSE(is_recall_stopword(w)) << w;
}

TEST(RecallWordsTest, ClockTokens) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* token;
        bool ok;
        std::uint64_t hour, minute;
        bool am, pm;
    };
    const Case cases[] = {
        {"3pm", true, 15, 0, false, true},
        {"11PM", true, 23, 0, false, true},
        {"13pm", true, 13, 0, false, true},
        {"12pm", true, 12, 0, false, true},
        {"12am", true, 0, 0, true, false},
        {"7am", true, 7, 0, true, false},
        {"9:30", true, 9, 30, false, false},
        {"9:30:15", true, 9, 30, false, false},
        {"12:", true, 12, 0, false, false},
        {"1::30", true, 1, 0, false, false},  // only leading digits after the first colon
        {"v2.0.1", true, 201, 0, false, false},
        {"18446744073709551615", true, kMax, 0, false, false},
        {"18446744073709551616", false, 0, 0, false, false},
        {"5:99999999999999999999", false, 0, 0, false, false},
        {":30", false, 0, 0, false, false},
        {"a:b", false, 0, 0, false, false},
        {"am", false, 0, 0, false, false},
        {"p", false, 0, 0, false, false},
        {"", false, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        std::uint64_t hour = 77, minute = 77;
        bool am = false, pm = false;
        ASSERT_EQ(parse_time_token(c.token, hour, minute, am, pm), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(hour, c.hour);
        EXPECT_EQ(minute, c.minute);
        EXPECT_EQ(am, c.am);
        EXPECT_EQ(pm, c.pm);
    }
}

// Clock tokens with absurd hours lie beyond every record instead of wrapping
// round to a window in the past.
TEST_F(RecallQueryTest, HugeClockTimesSaturate) {
    const std::uint64_t now = utc_ms(2024, 3, 13, 9);
    for (const char* question : {"99999999999999pm", "18446744073709551615", "5:18446744073709551615",
                                 "yesterday at 999999999999999999"}) {
        SCOPED_TRACE(question);
        const RecallQuery q = parse_recall_query(question, now);
        EXPECT_GT(q.start_ms, now);
        EXPECT_GE(q.end_ms, q.start_ms);
        EXPECT_NE(q.end_ms, 0u);
    }
    // Beyond 64 bits the token is not a clock time at all, and stays a word.
    const RecallQuery q = parse_recall_query("99999999999999999999999", now);
    EXPECT_EQ(q.end_ms, 0u);
    EXPECT_EQ(q.terms, (std::vector<std::string>{"99999999999999999999999"}));
}

TEST_F(RecallQueryTest, HostileInputIsBounded) {
    std::string big;
    while (big.size() < 8192) big += "yesterday in Slack 3pm notes.txt last monday invoice ";
    std::string control;
    for (int c = 0; c < 32; ++c) control.push_back(static_cast<char>(c));
    control += "x\x7f";
    const std::string inputs[] = {
        "",
        "?!...,;:",
        "\xff\xfe\xc3(\x80 \xe2\x82",
        control,
        big,
        std::string(8192, '9'),
        std::string(8192, ':'),
        std::string(8192, ' '),
    };
    const std::uint64_t nows[] = {0, 1, utc_ms(2024, 3, 13, 9), std::numeric_limits<std::uint64_t>::max()};
    for (const std::string& input : inputs) {
        for (std::uint64_t now : nows) {
            const RecallQuery q = parse_recall_query(input, now);
            EXPECT_LE(q.tokens.size(), input.size());
            EXPECT_LE(q.terms.size(), q.tokens.size());
            if (q.end_ms == 0) {
                EXPECT_EQ(q.start_ms, 0u);
            }
        }
    }
    EXPECT_TRUE(parse_recall_query("", 0).tokens.empty());
    EXPECT_TRUE(parse_recall_query("?!...,;:", 0).terms.empty());
}

}  // namespace
}  // namespace velmor::briefing
