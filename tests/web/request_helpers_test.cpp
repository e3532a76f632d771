// Path tests, query-string and JSON-body readers.

#include "web/request_helpers.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmor::web::detail {
namespace {

using velmor::web::one_decimal;
using velmor::web::stream_number;

// The value comes back raw, without decoding. The search is plain text for "name=" starting at the
// '?', and the first match wins, so "xlimit=3" answers for limit.
TEST(RequestHelpers, QueryParam) {
    struct Case {
        const char* path;
        const char* name;
        const char* value;
    } cases[] = {
        {"/api/v1/graph?limit=5&offset=10", "limit", "5"},
        {"/api/v1/graph?limit=5&offset=10", "offset", "10"},
        {"/api/v1/graph", "limit", ""},
        {"/api/v1/graph?q=hello%20world+x", "q", "hello%20world+x"},
        {"/x?xlimit=3&limit=4", "limit", "3"},  // plain text search, first occurrence
        {"/x?limit=&a=1", "limit", ""},
        {"/limit=9?a=1", "limit", ""},  // the search starts at the '?'
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.name);
        EXPECT_EQ(query_param(c.path, c.name), c.value);
    }
}

// json_string_field returns only string values. json_number_field renders numbers and booleans as
// text, prints a fraction with six decimals, writes 1e300 out in full digits, and gives empty text
// for strings and null.
TEST(RequestHelpers, JsonFields) {
    EXPECT_EQ(json_string_field(R"({"cmd":"WHY"})", "cmd"), "WHY");
    EXPECT_EQ(json_string_field(R"({"cmd":"WHY"})", "target"), "");
    EXPECT_EQ(json_string_field(R"({"cmd":5})", "cmd"), "");
    EXPECT_EQ(json_string_field("not json", "cmd"), "");
    EXPECT_EQ(json_string_field(R"(["cmd"])", "cmd"), "");

    const std::string body = R"({"t_start":100,"t_end":2.5,"flag":true,"neg":-3,"s":"100","n":null,"big":1e300})";
    EXPECT_EQ(json_number_field(body, "t_start"), "100");
    EXPECT_EQ(json_number_field(body, "t_end"), "2.500000");
    EXPECT_EQ(json_number_field(body, "flag"), "true");
    EXPECT_EQ(json_number_field(body, "neg"), "-3");
    EXPECT_EQ(json_number_field(body, "s"), "");
    EXPECT_EQ(json_number_field(body, "n"), "");
    EXPECT_EQ(json_number_field(body, "big").substr(0, 4), "1000");
    EXPECT_EQ(json_number_field("{", "t_start"), "");
}

// Both tests are case-sensitive, and an empty prefix always matches.
TEST(RequestHelpers, StartsAndEndsWith) {
    EXPECT_TRUE(ends_with("/api/v1/entities/7/history", "/history"));
    EXPECT_FALSE(ends_with("/history", "/api/v1/entities/7/history"));
    EXPECT_TRUE(starts_with("/api", ""));
    EXPECT_FALSE(starts_with("/ap", "/api"));
    EXPECT_FALSE(starts_with("/API/", "/api/"));
}

// The clamped read takes leading digits with an optional '+' and limits them to [1, 500]; text
// that cannot be read, or a value past int64, gives the fallback 50. The unsigned read allows no
// sign, gives 0 past 64 bits, and neither read decodes escapes or skips a leading blank.
TEST(RequestHelpers, NumberParams) {
    struct Case {
        const char* path;
        std::int64_t clamped;    // to [1, 500], 50 when unreadable
        std::uint64_t unsigned_value;
    } cases[] = {
        {"/x", 50, 0},
        {"/x?n=", 50, 0},
        {"/x?n=abc", 50, 0},
        {"/x?n=42", 42, 42},
        {"/x?n=42abc&m=1", 42, 42},  // the leading digits
        {"/x?n=0", 1, 0},
        {"/x?n=-5", 1, 0},           // no sign in an unsigned read: not 2^64 - 5
        {"/x?n=+7", 7, 0},
        {"/x?n=+", 50, 0},
        {"/x?n=--5", 50, 0},
        {"/x?n=10000", 500, 10000},
        {"/x?n=9223372036854775807", 500, 9223372036854775807ULL},
        {"/x?n=9223372036854775808", 50, 9223372036854775808ULL},
        {"/x?n=18446744073709551615", 50, 18446744073709551615ULL},
        {"/x?n=18446744073709551616", 50, 0},  // past 64 bits
        {"/x?n=-9223372036854775809", 50, 0},
        {"/x?n=%35", 50, 0},                   // not decoded
        {"/x?n= 5", 50, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(clamped_int_param(c.path, "n", 1, 500, 50), c.clamped);
        EXPECT_EQ(unsigned_param(c.path, "n"), c.unsigned_value);
    }
}

// stream_number uses six significant digits, so 0.4f cast to double still prints 0.4. one_decimal
// always shows one fixed decimal, turning 2/3 into 0.7; both print non-finite values as zero.
TEST(RequestHelpers, NumberTexts) {
    EXPECT_EQ(stream_number(0.0), "0");
    EXPECT_EQ(stream_number(12.5), "12.5");
    EXPECT_EQ(stream_number(static_cast<double>(0.4f)), "0.4");
    EXPECT_EQ(stream_number(1234567.0), "1.23457e+06");
    EXPECT_EQ(stream_number(0.0000123), "1.23e-05");
    EXPECT_EQ(stream_number(std::numeric_limits<double>::quiet_NaN()), "0");
    EXPECT_EQ(stream_number(std::numeric_limits<double>::infinity()), "0");
    EXPECT_EQ(one_decimal(0.0), "0.0");
    EXPECT_EQ(one_decimal(2.0 / 3.0), "0.7");
    EXPECT_EQ(one_decimal(6.5), "6.5");
    EXPECT_EQ(one_decimal(42.0), "42.0");
    EXPECT_EQ(one_decimal(std::numeric_limits<double>::quiet_NaN()), "0.0");
    EXPECT_EQ(one_decimal(-std::numeric_limits<double>::infinity()), "0.0");
}

TEST(RequestHelpers, JsonReply) {
    WebResponse r = make_json_response("{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, "{}");
    EXPECT_TRUE(r.headers.empty());
    EXPECT_FALSE(r.is_stream);
    // The checks after the move rely on WebResponse's move leaving the source's body and content
    // type empty.
    WebResponse moved = std::move(r);
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(r.content_type.empty());
}

}  // namespace
}  // namespace velmor::web::detail
