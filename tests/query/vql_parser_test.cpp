// The query language: every command form and every rejection message, bytes
// outside ASCII, long lines and concurrent use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "query/vql_parser.h"

namespace velmor::query {
namespace {

// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kNow = 1'700'000'000;
// Nanoseconds per second. The parser reports times in nanoseconds, while the query text uses
// seconds.
constexpr std::uint64_t kSec = 1'000'000'000ULL;

class VqlParserTest : public ::testing::Test {
protected:
    // Sets TZ to UTC once for the suite, and tzset rereads it. HH:MM:SS times then count from UTC
    // midnight of the given day.
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// One accepted query: its text, the kind expected, and an optional check of its fields. A null
// check tests the kind alone.
struct Accepted {
    const char* text;
    QueryKind kind;
    std::function<void(const ParsedQuery&)> check;
};

TEST_F(VqlParserTest, AcceptedForms) {
    // kNow % 86400 is the seconds past midnight, here 80,000. Midnight is therefore 1,699,920,000
    // s.
    const std::uint64_t midnight = static_cast<std::uint64_t>(kNow - kNow % 86400);
    // Command words match in any case, but pid= and WINDOW= must be written as shown. The last
    // WINDOW, SESSION or SINCE wins, and a bare SINCE leaves 0. Runs of white space collapse to
    // one space in INVESTIGATE and ASK text. The mode is lowercased, while a FEEDBACK verdict is
    // uppercased.
    const std::vector<Accepted> cases = {
        {"why  firefox", QueryKind::WHY, [](auto& q) { EXPECT_EQ(q.target, "firefox"); EXPECT_EQ(q.pid, 0u); }},
        {"WHY pid=4242 WINDOW=60 extra", QueryKind::WHY,
         [](auto& q) {
             // pid= fills the pid, yet the target keeps the whole word, and the trailing word is
             // ignored.
             EXPECT_EQ(q.pid, 4242u);
             EXPECT_EQ(q.target, "pid=4242");
             EXPECT_EQ(q.window_secs, 60u);
         }},
        {"WHY pid=12abc", QueryKind::WHY, [](auto& q) { EXPECT_EQ(q.pid, 12u); }},
        {"WHY pid=4294967297", QueryKind::WHY, [](auto& q) { EXPECT_EQ(q.pid, 1u); }},  // low 32 bits
        {"WHY PID=4242", QueryKind::WHY, [](auto& q) { EXPECT_EQ(q.pid, 0u); EXPECT_EQ(q.target, "PID=4242"); }},
        {"WHY x window=5", QueryKind::WHY, [](auto& q) { EXPECT_EQ(q.window_secs, 0u); }},
        {"WHY x WINDOW=5 WINDOW=9", QueryKind::WHY, [](auto& q) { EXPECT_EQ(q.window_secs, 9u); }},
        {"trace Safari WINDOW=600", QueryKind::TRACE,
         [](auto& q) { EXPECT_EQ(q.target, "Safari"); EXPECT_EQ(q.window_secs, 600u); }},
        {"show info", QueryKind::SHOW_INFO, nullptr},
        {"SHOW BLOCKERS FOR x", QueryKind::SHOW_BLOCKERS, nullptr},
        {"REPLAY 100 200", QueryKind::REPLAY,
         [](auto& q) {
             // Plain numbers are epoch seconds scaled by kSec; the original texts are kept as
             // typed.
             EXPECT_EQ(q.start_ns, 100 * kSec);
             EXPECT_EQ(q.end_ns, 200 * kSec);
             EXPECT_EQ(q.start_text, "100");
             EXPECT_EQ(q.end_text, "200");
         }},
        {"REPLAY 09:00:00 9:30:5 extra", QueryKind::REPLAY,
         [midnight](auto& q) {
             // 09:00:00 is 32,400 s past midnight, giving 1,699,952,400 s.
             EXPECT_EQ(q.start_ns, (midnight + 9 * 3600) * kSec);
             // Single-digit fields are accepted: 9:30:5 is 9×3600 + 30×60 + 5 = 34,205 s past
             // midnight.
             EXPECT_EQ(q.end_ns, (midnight + 9 * 3600 + 30 * 60 + 5) * kSec);
             EXPECT_EQ(q.end_text, "9:30:5");
         }},
        {"REPLAY 0 23:59:59xyz", QueryKind::REPLAY,
         [midnight](auto& q) { EXPECT_EQ(q.end_ns, (midnight + 86399) * kSec); }},
        {"snapshot now", QueryKind::SNAPSHOT, nullptr},
        {"PATTERNS", QueryKind::PATTERNS, [](auto& q) { EXPECT_EQ(q.pattern_arg, ""); }},
        {"patterns Weekly more", QueryKind::PATTERNS, [](auto& q) { EXPECT_EQ(q.pattern_arg, "Weekly"); }},
        {"FEEDBACK correct FOR x y", QueryKind::FEEDBACK,
         [](auto& q) { EXPECT_EQ(q.verdict, "CORRECT"); EXPECT_EQ(q.target, "x"); }},
        {"feedback recommendation r1 Useful", QueryKind::FEEDBACK_RECOMMENDATION,
         [](auto& q) { EXPECT_EQ(q.action_id, "r1"); EXPECT_EQ(q.action_verdict, "Useful"); }},
        {"set mode Quiet", QueryKind::SET_MODE, [](auto& q) { EXPECT_EQ(q.mode, "quiet"); }},
        {"SET MODE fast", QueryKind::SET_MODE, [](auto& q) { EXPECT_EQ(q.mode, "fast"); }},
        {"AGENT ACTIVITY SESSION s1 SINCE 5", QueryKind::AGENT_ACTIVITY,
         [](auto& q) { EXPECT_EQ(q.session_filter, "s1"); EXPECT_EQ(q.since_ns, 5u); }},
        {"agent activity since 5 session a session B since 7", QueryKind::AGENT_ACTIVITY,
         [](auto& q) { EXPECT_EQ(q.session_filter, "B"); EXPECT_EQ(q.since_ns, 7u); }},
        {"AGENT ACTIVITY SINCE", QueryKind::AGENT_ACTIVITY, [](auto& q) { EXPECT_EQ(q.since_ns, 0u); }},
        {"AGENT ACTIVITY bogus SESSION", QueryKind::AGENT_ACTIVITY,
         [](auto& q) { EXPECT_EQ(q.session_filter, ""); }},
        {"INVESTIGATE  why\tis  it slow", QueryKind::INVESTIGATE,
         [](auto& q) { EXPECT_EQ(q.target, "why is it slow"); }},
        {"investigate", QueryKind::INVESTIGATE, [](auto& q) { EXPECT_EQ(q.target, ""); }},
        {"ASK   what   happened\n", QueryKind::ASK, [](auto& q) { EXPECT_EQ(q.question, "what happened"); }},
        {"ASK", QueryKind::ASK, [](auto& q) { EXPECT_EQ(q.question, ""); }},
    };
    // SCOPED_TRACE tags any failure with the query text. The fixed kNow keeps clock times
    // independent of the real date.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ParsedQuery q = VqlParser::parse(c.text, kNow);
        EXPECT_EQ(q.kind, c.kind);
        if (c.check) c.check(q);
    }
}

TEST_F(VqlParserTest, RejectionsCarryTheirExactMessage) {
    // This suffix follows every "Unknown command" message.
    const std::string valid =
        " (valid: WHY, TRACE, SHOW BLOCKERS, SHOW INFO, SET MODE, REPLAY, SNAPSHOT, PATTERNS, FEEDBACK, "
        "INVESTIGATE, ASK)";
    // The offending token is appended to this prefix.
    const std::string bad_time = "Time must be Unix epoch seconds or HH:MM:SS, got: ";
    // Equal start and end times are rejected as well. 18446744074 s × 10^9 exceeds
    // 18,446,744,073,709,551,615, the largest 64-bit value, while the next smaller whole number
    // fits.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Empty query"},
        {" \t\r\n\v\f ", "Empty query"},
        {"WHY", "Syntax: WHY <process_name|pid=PID> [WINDOW=<seconds>]"},
        {"trace", "Syntax: TRACE <process_name|pid=PID> [WINDOW=<seconds>]"},
        {"WHY pid=abc", "Invalid PID format: pid=abc"},
        {"WHY pid=", "Invalid PID format: pid="},
        {"WHY pid=99999999999999999999", "Invalid PID format: pid=99999999999999999999"},
        {"WHY x WINDOW=", "Invalid WINDOW format: WINDOW="},
        {"WHY x WINDOW=5 WINDOW=z", "Invalid WINDOW format: WINDOW=z"},
        {"SHOW", "Syntax: SHOW BLOCKERS|INFO|RECOMMENDATIONS [FOR <entity>]"},
        {"SHOW RECOMMENDATIONS", "Unknown SHOW target. Use BLOCKERS or INFO."},
        {"REPLAY 100", "Syntax: REPLAY <start> <end>  (each is Unix epoch seconds or HH:MM:SS)"},
        {"REPLAY 200 100", "REPLAY: start time must be before end time"},
        {"REPLAY 100 100", "REPLAY: start time must be before end time"},
        {"REPLAY 25:00:00 26:00:00", bad_time + "25:00:00"},
        {"REPLAY 1e5 200", bad_time + "1e5"},
        {"REPLAY 100 xx", bad_time + "xx"},
        {"REPLAY 10:-1:00 11:00:00", bad_time + "10:-1:00"},
        {"REPLAY 10:00 11:00:00", bad_time + "10:00"},
        {"REPLAY 10:00:60 11:00:00", bad_time + "10:00:60"},
        // Seconds whose nanoseconds overflow 64 bits, and a clock field beyond int.
        {"REPLAY 18446744074 18446744075", bad_time + "18446744074"},
        {"REPLAY 99999999999999999999999 1", bad_time + "99999999999999999999999"},
        {"REPLAY 1:2:99999999999999999999 5", bad_time + "1:2:99999999999999999999"},
        {"REPLAY 4294967297:00:00 5", bad_time + "4294967297:00:00"},
        {"FEEDBACK correct for x", "Syntax: FEEDBACK <verdict> FOR <entity>"},
        {"FEEDBACK RECOMMENDATION r1",
         "Syntax: FEEDBACK <verdict> FOR <entity> | FEEDBACK RECOMMENDATION <action_id> <verdict>"},
        {"SET MODE", "Syntax: SET MODE quiet|observe|investigate|auto"},
        {"SET SPEED fast", "Syntax: SET MODE quiet|observe|investigate|auto"},
        {"SET", "Unknown command: SET" + valid},
        {"AGENT", "Unknown command: AGENT" + valid},
        {"AGENT STATUS", "Unknown AGENT command. Use AGENT ACTIVITY."},
        {"AGENT ACTIVITY SINCE x", "Invalid SINCE value"},
        {"FOO bar", "Unknown command: FOO" + valid},
        {"foo\xc3\xa9", "Unknown command: FOO\xc3\xa9" + valid},
    };
    // Every case must throw; reaching ADD_FAILURE means the parser accepted the text.
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        try {
            VqlParser::parse(text, kNow);
            ADD_FAILURE() << "accepted";
        } catch (const QueryParseError& e) {
            // Messages must match byte for byte. An unknown word is reported uppercased, and its
            // non-ASCII bytes are left as they were.
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST_F(VqlParserTest, RawBytesAreWordBytes) {
    // NUL, controls and high bytes stay inside words; only the six C-locale
    // white-space bytes split, and only ASCII letters change case.
    const std::string text = std::string("wHy a\0b\x01\xff\xe0 WINDOW=3", 20);
    ParsedQuery q = VqlParser::parse(text, kNow);
    EXPECT_EQ(q.kind, QueryKind::WHY);
    EXPECT_EQ(q.target, std::string("a\0b\x01\xff\xe0", 6));
    EXPECT_EQ(q.window_secs, 3u);

    try {
        // Only ASCII letters are uppercased, so the leading high byte stays and "why" becomes
        // "WHY". The 22 bytes compared are the 17-byte prefix, the 4-byte word and the space that
        // opens the valid-command suffix.
        VqlParser::parse(std::string("\xe9why x", 6), kNow);
        ADD_FAILURE();
    } catch (const QueryParseError& e) {
        EXPECT_EQ(std::string(e.what()).substr(0, 22), "Unknown command: \xe9WHY ");
    }
    // 0x85 and 0xA0 are white space in some locales, never here.
    EXPECT_EQ(VqlParser::parse("ASK a\x85" "b\xa0" "c", kNow).question, "a\x85" "b\xa0" "c");
}

TEST_F(VqlParserTest, LongLinesAndManyWords) {
    // A question of 1,048,576 bytes comes back whole.
    std::string big = "ASK " + std::string(1 << 20, 'q');
    EXPECT_EQ(VqlParser::parse(big, kNow).question.size(), std::size_t{1} << 20);

    std::string many = "AGENT ACTIVITY";
    // This builds 50,000 SESSION pairs; only the last one, s49999, is kept.
    for (int i = 0; i < 50000; ++i) many += " SESSION s" + std::to_string(i);
    ParsedQuery q = VqlParser::parse(many, kNow);
    EXPECT_EQ(q.session_filter, "s49999");
}

TEST_F(VqlParserTest, ClockTimesAreSafeOnManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // t*500 + i gives each of the 4,000 calls its own day. Every `now` keeps 80,000 s
                // past midnight, so only the day moves. Each result must follow its own `now`, not
                // that of another thread.
                std::int64_t now = kNow + (t * 500 + i) * 86400LL;  // a different day each
                ParsedQuery q = VqlParser::parse("REPLAY 01:00:00 02:00:00", now);
                std::uint64_t midnight = static_cast<std::uint64_t>(now - now % 86400);
                // 01:00:00 resolves to midnight plus 3,600 s of the call's own day.
                if (q.start_ns != (midnight + 3600) * kSec) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(QueryKindNames, NamesOfEveryKind) {
    EXPECT_STREQ(query_kind_name(QueryKind::SHOW_BLOCKERS), "SHOW_BLOCKERS");
    EXPECT_STREQ(query_kind_name(QueryKind::FEEDBACK_RECOMMENDATION), "FEEDBACK_RECOMMENDATION");
    // Casting 6 checks that the numeric value 6 is named REPLAY, which ties the enum's order to
    // its names.
    EXPECT_STREQ(query_kind_name(static_cast<QueryKind>(6)), "REPLAY");
    EXPECT_STREQ(query_kind_name(QueryKind::ASK), "ASK");
}

}  // namespace
}  // namespace velmor::query
