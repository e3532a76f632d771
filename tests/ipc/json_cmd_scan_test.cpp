#include "ipc/json_cmd_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "ipc/json_numbers.h"

using velmor::json_cmd_field;
using velmor::json_cmd_int;
using velmor::json_cmd_u64;

TEST(JsonCmdField, Table) {
    struct Case {
        const char* text;
        const char* name;
        std::string want;
    };
    const Case cases[] = {
        {R"({"cmd":"health"})", "cmd", "health"},
        {R"({"cmd" :	 "x y"})", "cmd", "x y"},                   // blanks and tabs around the colon
        {R"({"agent_id":"a\"b"})", "agent_id", "a\"b"},            // \" is a quote
        {R"({"agent_id":"a\nb"})", "agent_id", "anb"},             // \n is the letter n
        {R"({"agent_id":"a\\b"})", "agent_id", "a\\b"},            // \\ is one backslash
        {R"({"agent_id":"\u00e9"})", "agent_id", "u00e9"},         // no \u decoding
        {R"({"q":"unterminated)", "q", "unterminated"},            // copy runs to the end
        {R"({"q":"ends in backslash\)", "q", "ends in backslash"},
        {R"({"limit":5})", "limit", ""},                           // not a string
        {R"({"cmd" "health"})", "cmd", ""},                        // no colon
        {R"({"cmd":)", "cmd", ""},
        {R"({"command":"x"})", "cmd", ""},                         // the quotes delimit the name
        {R"({"a":{"cmd":"inner"},"cmd":"outer"})", "cmd", "inner"},  // first occurrence wins
        {R"({"note":"\"cmd\":\"fake\"","cmd":"real"})", "cmd", "real"},  // an escaped name is no match
        {"", "cmd", ""},
        {R"({"q":""})", "q", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_cmd_field(c.text, c.name), c.want) << c.text;
}

TEST(JsonCmdField, TextWithNulAndInvalidBytesIsCopiedAsItIs) {
    const std::string text = std::string("{\"q\":\"a\0b\xff\"}", 11);
    EXPECT_EQ(json_cmd_field(text, "q"), std::string("a\0b\xff", 4));
}

TEST(JsonCmdNumbers, Table) {
    struct Case {
        const char* text;
        int want_int;          // json_cmd_int(text, "limit", 50)
        std::uint64_t want_u64;  // json_cmd_u64(text, "limit")
    };
    const Case cases[] = {
        {R"({"limit":7})", 7, 7},
        {R"({"limit" : 	12,"x":1})", 12, 12},
        {R"({"limit":-3})", -3, 0},                  // a negative is no unsigned reading
        {R"({"limit":"5"})", 50, 0},                  // a string is no number
        {R"({"limit":})", 50, 0},
        {R"({"limit" 5})", 50, 0},                    // no colon
        {R"({"other":5})", 50, 0},
        {R"({"limit":3.9})", 3, 3},                   // stops at the first non-digit
        {R"({"limit":99999999999})", 50, 99999999999ULL},  // beyond int
        {R"({"limit":18446744073709551616})", 50, 0},      // beyond u64
        {R"({"limit":18446744073709551615})", 50, 18446744073709551615ULL},
        {R"({"page":{"limit":9}})", 9, 9},            // nested members are found
        {R"({"limit":+4})", 4, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_cmd_int(c.text, "limit", 50), c.want_int) << c.text;
        EXPECT_EQ(json_cmd_u64(c.text, "limit"), c.want_u64) << c.text;
    }
}

TEST(JsonNumbers, GeneralAndFixedNotationIgnoreTheLocaleAndNonFiniteValues) {
    using velmor::ipc::format_fixed;
    using velmor::ipc::format_general;
    EXPECT_EQ(format_general(0.85f), "0.85");
    EXPECT_EQ(format_general(1.0), "1");
    EXPECT_EQ(format_general(1.0 / 3.0), "0.333333");
    EXPECT_EQ(format_general(0.00001), "1e-05");
    EXPECT_EQ(format_general(1234567.0), "1.23457e+06");
    EXPECT_EQ(format_general(-0.5), "-0.5");
    EXPECT_EQ(format_fixed(15.96, 1), "16.0");
    EXPECT_EQ(format_fixed(0.0, 1), "0.0");
    EXPECT_EQ(format_fixed(42.6, 0), "43");
    EXPECT_EQ(format_fixed(1e300, 1).size(), 303u);
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(format_general(bad), "0");
        EXPECT_EQ(format_fixed(bad, 1), "0");
    }
}
