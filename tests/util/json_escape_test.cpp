/*
 * Checks the JSON string escaper and the log-line sanitizer against tables of inputs and expected
 * outputs, and checks their bounded forms. Each unbounded case also checks that
 * json_escaped_length predicts the exact output size. Byte strings that hold every byte value are
 * wrapped in quotes and parsed with nlohmann::json, to show the output is always a valid JSON
 * string body. The bounded tests pin where a too-long value is cut and what the trailing cut mark
 * reports.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/json_escape.h"

namespace velmor::util {
namespace {

// Holds an input and its expected output. The LogSafe table below reuses it, since every unnamed
// namespace block inside velmor::util is the same namespace.
struct EscapeCase {
    std::string in;
    std::string out;
};

TEST(JsonEscape, Table) {
    const EscapeCase cases[] = {
        {"plain", "plain"},
        {"q\"b\\t\tx\x01", "q\\\"b\\\\t\\tx\\u0001"},
        {"\b\f\n\r\x1b", "\\b\\f\\n\\r\\u001b"},
        {"\x7f", "\x7f"},
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
        // Invalid UTF-8 becomes U+FFFD one byte at a time.
        {"a\xffz", "a\xEF\xBF\xBDz"},
        {"\xC3", "\xEF\xBF\xBD"},                               // truncated sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_escape(c.in), c.out) << c.in;
        // The length function must agree with the real output byte for byte, so a buffer sized
        // from it is never short or long.
        EXPECT_EQ(json_escaped_length(c.in), c.out.size()) << c.in;
    }
}

TEST(JsonEscape, EveryByteStringParsesAsJson) {
    std::string all;
    // Holds every byte value once, including NUL, controls and every lead and continuation byte,
    // so no byte class escapes the parse check.
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // A trailing fragment checks that a sequence left unfinished at the very end is replaced, not
    // dropped or copied raw.
    all += "\xE2\x82";  // ends mid-sequence
    EXPECT_NO_THROW(nlohmann::json::parse("\"" + json_escape(all) + "\""));
    EXPECT_EQ(json_escaped_length(all), json_escape(all).size());
}

}  // namespace
}  // namespace velmor::util

namespace velmor::util {
namespace {

TEST(LogSafe, NoLineCanBeForged) {
    const EscapeCase cases[] = {
        {"agent-1 \"quoted\" back\\slash", "agent-1 \"quoted\" back\\slash"},
        {"a\nb\r[INFO] fake\tx", "a\\nb\\r[INFO] fake\\tx"},
        {std::string("nul\0x", 5), "nul\\u0000x"},
        {"esc\x1b[31m", "esc\\u001b[31m"},
        {"del\x7f", "del\\u007f"},
        {"nel\xc2\x85line", "nel\\u0085line"},
        {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},  // ordinary UTF-8 kept
        {"bad\xff", "bad\xef\xbf\xbd"},                   // broken UTF-8 replaced
    };
    for (const auto& c : cases) EXPECT_EQ(log_safe(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velmor::util

namespace velmor::util {
namespace {

// A value is cut between characters once its escaped form passes the bound;
// the mark says so and gives the whole value's length.
TEST(LogSafe, CutsALongValueBetweenCharactersWithAMark) {
    const std::size_t n = kLogValueMaxBytes;
    const std::string a(n, 'a');
    const std::string e_acute = "\xC3\xA9";       // two bytes
    const std::string euro = "\xE2\x82\xAC";      // three bytes
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // The mark carries the raw input length, not the escaped one. In the escape-across case, n-5
    // letters plus a six-byte escape reach n+1, so the escape is dropped whole and the mark
    // reports n-5+1 = n-4 input bytes.
    const Case cases[] = {
        {"exactly at the bound", a, a},
        {"one byte past", a + "b", a + log_cut_mark(n + 1)},
        {"ASCII far past", std::string(5 * n, 'x'), std::string(n, 'x') + log_cut_mark(5 * n)},
        {"two-byte character ends at the bound", a.substr(2) + e_acute, a.substr(2) + e_acute},
        {"two-byte character across the bound", a.substr(1) + e_acute, a.substr(1) + log_cut_mark(n + 1)},
        {"three-byte character across the bound", a.substr(1) + euro + "z", a.substr(1) + log_cut_mark(n + 3)},
        // Bound counted on the escaped form, and an escape never split.
        {"escape ends at the bound", a.substr(6) + "\x1b", a.substr(6) + "\\u001b"},
        {"escape across the bound", a.substr(5) + "\x1b", a.substr(5) + log_cut_mark(n - 4)},
        {"line feed across the bound", a.substr(1) + "\n[ERROR] forged", a.substr(1) + log_cut_mark(n + 14)},
        {"C1 control across the bound", a.substr(3) + "\xC2\x85", a.substr(3) + log_cut_mark(n - 1)},
        {"broken byte across the bound", a.substr(2) + "\xFF", a.substr(2) + log_cut_mark(n - 1)},
    };
    for (const auto& c : cases) {
        const std::string out = log_safe(c.in);
        EXPECT_EQ(out, c.out) << c.name;
        // Even a cut value must never keep a raw line feed, so no output can start a second log
        // line.
        EXPECT_EQ(out.find('\n'), std::string::npos) << c.name;
    }
    EXPECT_EQ(log_cut_mark(70), "\xE2\x80\xA6(cut from 70 bytes)");
    // With bound 3, "ab" fits but the two-byte escaped line feed would reach 4, so the cut falls
    // before it and the mark reports all 5 input bytes.
    EXPECT_EQ(log_safe("ab\ncd", 3), "ab" + log_cut_mark(5));
    // A zero bound leaves room for no character at all, so only the mark remains.
    EXPECT_EQ(log_safe("abc", 0), log_cut_mark(3));
}

// The bounded JSON form cuts between escapes too and still parses.
TEST(JsonEscape, BoundedFormCutsBetweenEscapesAndStillParses) {
    EXPECT_EQ(json_escape("abc", 3), "abc");
    EXPECT_EQ(json_escape("ab\"", 3), "ab" + log_cut_mark(3));
    // 'a' takes one byte and the two-byte character would reach 3, past the bound of 2, so it is
    // dropped whole and the mark counts all 4 input bytes.
    EXPECT_EQ(json_escape("a\xC3\xA9z", 2), "a" + log_cut_mark(4));
    std::string all;
    for (int round = 0; round < 8; ++round) {
        for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    }
    EXPECT_EQ(json_escape(all, 6 * all.size()), json_escape(all));  // room for everything: no cut
    // Bounds 5, 6 and 7 sit around the six-byte escape length, where a cut inside an escape would
    // show up as unparsable JSON.
    for (std::size_t bound : {0, 1, 5, 6, 7, 100, 1000}) {
        const std::string out = json_escape(all, bound);
        // The output never exceeds the bound by more than the mark itself.
        EXPECT_LE(out.size(), bound + log_cut_mark(all.size()).size()) << bound;
        EXPECT_NO_THROW(nlohmann::json::parse("\"" + out + "\"")) << bound;
    }
}

}  // namespace
}  // namespace velmor::util
