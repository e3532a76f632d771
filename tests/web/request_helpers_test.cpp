// Path tests, query-string and JSON-body readers.

#include "web/request_helpers.h"

#include <gtest/gtest.h>

namespace velmor::web::detail {
namespace {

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

TEST(RequestHelpers, StartsAndEndsWith) {
    EXPECT_TRUE(ends_with("/api/v1/entities/7/history", "/history"));
    EXPECT_FALSE(ends_with("/history", "/api/v1/entities/7/history"));
    EXPECT_TRUE(starts_with("/api", ""));
    EXPECT_FALSE(starts_with("/ap", "/api"));
    EXPECT_FALSE(starts_with("/API/", "/api/"));
}

TEST(RequestHelpers, JsonReply) {
    WebResponse r = make_json_response("{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, "{}");
    EXPECT_TRUE(r.headers.empty());
    EXPECT_FALSE(r.is_stream);
    WebResponse moved = std::move(r);
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(r.content_type.empty());
}

}  // namespace
}  // namespace velmor::web::detail
